# Set-up, build, main job and test suite. Works on a fresh Debian 12 machine as
# root (installs what is missing with apt-get).
SHELL := /bin/bash
LIB := $(CURDIR)/.lib
BUILD := $(CURDIR)/build
PKG_VERSION := $(shell sed -n 's/^Version: //p' DESCRIPTION)
TARBALL := $(BUILD)/Vondrel_$(PKG_VERSION).tar.gz
DEB_PACKAGES := r-base-dev r-cran-rcpp r-cran-testthat libfaiss-dev libopenblas-dev \
                dataset-fashion-mnist binutils
# The peers the test suite compares against (scikit-learn's trustworthiness,
# cluster::silhouette, numpy's generator and file writer, FAISS's Python module).
TEST_DEB_PACKAGES := python3-numpy python3-sklearn python3-faiss r-cran-cluster
export R_LIBS := $(LIB)
# R's package build compiles the sources in parallel: one job per core unless
# the caller sets JOBS (given to R's own make, which does not share ours).
JOBS ?= $(shell nproc 2>/dev/null || echo 4)
RMAKE := MAKEFLAGS=-j$(JOBS)

# FAISS built for this processor (tools/faiss_build.sh: 1.11.0 from Debian's
# source at its AVX-512 or AVX2 level); configure links it when the set-up
# built it, Debian 12's generic libfaiss.a (1.7.3) otherwise. FAISS=debian
# links the generic archive whatever .faiss/ holds (make test FAISS=debian).
FAISS ?= source
FAISS_DIR := $(CURDIR)/.faiss
FAISS_ENV = FAISS_HOME=$(if $(filter debian,$(FAISS)),,$(shell test -f $(FAISS_DIR)/stamp && \
  { test -f $(FAISS_DIR)/lib/libfaiss_avx512.a || test -f $(FAISS_DIR)/lib/libfaiss_avx2.a; } && \
  echo $(FAISS_DIR)))

SAN_LIB := $(CURDIR)/.lib-sanitize
SAN_LOGS := $(BUILD)/sanitizer-logs
SAN_CXX := $(shell R CMD config CXX17 2>/dev/null | cut -d' ' -f1)
ASAN_RUNTIME = $(shell $(SAN_CXX) -print-file-name=libasan.so)

.PHONY: deps test-deps install demo test check tarball generate clean sanitize

# Installs those of the Debian packages $(1) that are missing.
define apt_install
	@missing=""; for p in $(1); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q 'install ok installed' || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $$missing; \
	fi
endef

deps:
	$(call apt_install,$(DEB_PACKAGES))
	@if [ "$(FAISS)" = debian ]; then echo "FAISS: linking Debian's generic libfaiss.a (FAISS=debian)"; \
	else tools/faiss_build.sh $(FAISS_DIR) $(JOBS); fi
	@mkdir -p $(LIB)
	@Rscript -e 'quit(status = !requireNamespace("float", quietly = TRUE))' || \
	  R CMD INSTALL --no-test-load -l $(LIB) deps/float

generate:
	Rscript tools/generate_routine_table.R

tarball: deps
	@mkdir -p $(BUILD)
	cd $(BUILD) && R CMD build --no-build-vignettes $(CURDIR) >/dev/null

install: tarball
	$(RMAKE) $(FAISS_ENV) R CMD INSTALL --no-test-load -l $(LIB) $(TARBALL)

demo: install
	Rscript tools/main_job.R

# R CMD check (no ERROR, no WARNING allowed), then the whole suite against the
# package that the check installed.
check: tarball
	cd $(BUILD) && _R_CHECK_FORCE_SUGGESTS_=false $(RMAKE) $(FAISS_ENV) R CMD check --no-manual --no-tests $(TARBALL) \
	  > $(BUILD)/check.out 2>&1; status=$$?; cat $(BUILD)/check.out; \
	  if [ $$status -ne 0 ] || grep -q '^\* .*\.\.\. \(WARNING\|ERROR\)' Vondrel.Rcheck/00check.log; then \
	    echo "R CMD check reported an ERROR or WARNING"; exit 1; fi

test-deps:
	$(call apt_install,$(TEST_DEB_PACKAGES))

test: test-deps check
	Rscript tools/run_tests.R $(BUILD)/Vondrel.Rcheck

# The whole suite against a build with AddressSanitizer and UBSan, in its own
# library. R itself is not instrumented, so the sanitizer runtime is preloaded
# and leak detection (which would report R's own allocations) is off. Fails
# on any sanitizer report, also one from a child process.
sanitize: test-deps tarball
	rm -rf $(SAN_LIB) $(SAN_LOGS)
	mkdir -p $(SAN_LIB) $(SAN_LOGS)
	$(RMAKE) $(FAISS_ENV) R_MAKEVARS_USER=$(CURDIR)/tools/sanitize.mk R CMD INSTALL --no-test-load -l $(SAN_LIB) $(TARBALL) \
	  > $(BUILD)/sanitize-install.out 2>&1 || { cat $(BUILD)/sanitize-install.out; exit 1; }
	@grep -q -- '-fsanitize=address' $(BUILD)/sanitize-install.out || \
	  { echo "the sanitizer flags did not reach the compiler"; exit 1; }
	LD_PRELOAD=$(ASAN_RUNTIME) \
	ASAN_OPTIONS=detect_leaks=0:halt_on_error=1:log_path=$(SAN_LOGS)/asan \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:log_path=$(SAN_LOGS)/ubsan \
	  Rscript tools/run_tests.R $(SAN_LIB); status=$$?; \
	if ls $(SAN_LOGS)/* >/dev/null 2>&1; then \
	  echo "sanitizer reports:"; cat $(SAN_LOGS)/*; exit 1; fi; \
	exit $$status

clean:
	rm -rf $(BUILD) $(SAN_LIB) src/Makevars src/*/*.o src/*.so inst/faiss_archive
