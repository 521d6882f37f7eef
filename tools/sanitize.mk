# Compiler and linker flags of the sanitizer build (make sanitize passes this
# file to R CMD INSTALL as the user Makevars).
SANITIZE = -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer
CXX17FLAGS = -g -O1 $(SANITIZE)
CXXFLAGS = -g -O1 $(SANITIZE)
CFLAGS = -g -O1 $(SANITIZE)
LDFLAGS = $(SANITIZE)
