# Set-up, build, main job and test suite. Works on a fresh Debian 12 machine as
# root (installs what is missing with apt-get).
SHELL := /bin/bash
LIB := $(CURDIR)/.lib
BUILD := $(CURDIR)/build
PKG_VERSION := $(shell sed -n 's/^Version: //p' DESCRIPTION)
TARBALL := $(BUILD)/Vondrel_$(PKG_VERSION).tar.gz
DEB_PACKAGES := r-base-dev r-cran-rcpp r-cran-testthat libfaiss-dev libopenblas-dev \
                dataset-fashion-mnist binutils
export R_LIBS := $(LIB)

.PHONY: deps install demo test check tarball generate clean

deps:
	@missing=""; for p in $(DEB_PACKAGES); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q 'install ok installed' || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $$missing; \
	fi
	@mkdir -p $(LIB)
	@Rscript -e 'quit(status = !requireNamespace("float", quietly = TRUE))' || \
	  R CMD INSTALL --no-test-load -l $(LIB) deps/float

generate:
	Rscript tools/generate_routine_table.R

tarball: deps
	@mkdir -p $(BUILD)
	cd $(BUILD) && R CMD build --no-build-vignettes $(CURDIR) >/dev/null

install: tarball
	R CMD INSTALL --no-test-load -l $(LIB) $(TARBALL)

demo: install
	Rscript tools/main_job.R

# R CMD check (no ERROR, no WARNING allowed), then the whole suite against the
# package that the check installed.
check: tarball
	cd $(BUILD) && _R_CHECK_FORCE_SUGGESTS_=false R CMD check --no-manual --no-tests $(TARBALL) \
	  > $(BUILD)/check.out 2>&1; status=$$?; cat $(BUILD)/check.out; \
	  if [ $$status -ne 0 ] || grep -q '^\* .*\.\.\. \(WARNING\|ERROR\)' Vondrel.Rcheck/00check.log; then \
	    echo "R CMD check reported an ERROR or WARNING"; exit 1; fi

test: check
	Rscript tools/run_tests.R $(BUILD)/Vondrel.Rcheck

clean:
	rm -rf $(BUILD) src/Makevars src/*/*.o src/*.so
