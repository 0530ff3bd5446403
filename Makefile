# Front door: the README's commands. Build noise goes to stderr so `make run` keeps stdout for MCP.
BUILD      ?= build
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
PREFIX     ?= /usr/local
JOBS       ?= $(shell nproc)
# Tests run two per core: many spend their time waiting on sockets, timers and child programs,
# and with one per core the machine idles through those waits (a sixth of the sanitizer suite).
TEST_JOBS  ?= $(shell echo $$(( $(JOBS) * 2 )))
CMAKE_GEN  := -G Ninja

.PHONY: deps build run test test-asan bench format fuzz clean install

deps:
	@scripts/install-deps.sh

build: deps
	@cmake -S . -B $(BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELK_WERROR=ON >&2
	@cmake --build $(BUILD) -j $(JOBS) >&2

run: build
	@exec ./$(BUILD)/zelk-mcp

# The test packages come from npm while the program builds: the download waits on the network,
# not on the processors.
test: deps
	@scripts/install-test-deps.sh $(BUILD) & fetch=$$!; \
	  $(MAKE) --no-print-directory build; built=$$?; \
	  wait $$fetch; fetched=$$?; \
	  [ $$built -eq 0 ] && [ $$fetched -eq 0 ]
	@cd $(BUILD) && ctest --output-on-failure -j $(TEST_JOBS)

test-asan: deps
	@cmake -S . -B $(ASAN_BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DZELK_ASAN=ON -DZELK_UBSAN=ON -DZELK_WERROR=ON
	@cmake --build $(ASAN_BUILD) -j $(JOBS)
	@scripts/install-test-deps.sh $(ASAN_BUILD)
	@cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(TEST_JOBS)

bench: deps
	@cmake -S . -B $(BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELK_BUILD_BENCH=ON
	@cmake --build $(BUILD) -j $(JOBS)
	@bench/run.sh $(BUILD)

fuzz: deps
	@CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELK_FUZZ=ON -DZELK_BUILD_TESTS=OFF
	@cmake --build $(FUZZ_BUILD) -j $(JOBS)
	@echo "fuzz targets are in $(FUZZ_BUILD)/fuzz; e.g. $(FUZZ_BUILD)/fuzz/fuzz_jsonrpc_line -max_total_time=600"
	@echo "seed corpora for fuzz_docx and fuzz_xlsx: fuzz/office_seeds.py ../shared/testdata/office <docx dir> <xlsx dir>"

# zelk-mcp, its modules, zelk and the user unit of `zelk watch`, from an existing build (make build),
# then the browsers' native-messaging host manifests (for everyone as root, else for this user).
# DESTDIR stages a package (no manifests then), as does BROWSER_HOSTS=0; MODEL_DIR adds the
# embedding model to <prefix>/share/zelk/models.
BROWSER_HOSTS ?= 1
install:
	@packaging/install.sh $(BUILD) "$(DESTDIR)$(PREFIX)" "$(PREFIX)"
	@if [ -z "$(DESTDIR)" ] && [ "$(BROWSER_HOSTS)" != 0 ]; then \
	  scripts/install-browser-hosts.sh "$(abspath $(PREFIX))/bin/zelk-mcp"; fi

format:
	@find src tests bench fuzz -name '*.cc' -o -name '*.h' | xargs clang-format -i

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD)
