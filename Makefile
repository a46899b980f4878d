# The commands of the README: `make test`, `make demo` and `make package`.
BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all configure test demo package clean

all: configure
	cmake --build $(BUILD) -j $(JOBS)

configure:
	@test -f $(BUILD)/CMakeCache.txt || cmake -S . -B $(BUILD)

# ctest shows a skipped test only as "***Skipped": its reason follows the
# summary. The tests that boot a virtual machine (label vm) take minutes:
# ctest -L vm runs them, as CI does.
test: all
	status=0; ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) -LE vm || status=$$?; \
	sh tests/skipped.sh $(BUILD); exit $$status

# A short session against the sample drive, in $(BUILD)/demo.
demo: configure
	cmake --build $(BUILD) -j $(JOBS) --target tolvane tolvane-filekey mkprofile
	bash demo/run-demo.sh $(BUILD)

# A Debian package, $(BUILD)/tolvane_<version>_<arch>.deb, made by CPack.
package: all
	cmake --build $(BUILD) --target package

clean:
	rm -rf $(BUILD)
