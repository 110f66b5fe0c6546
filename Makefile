# Front door. `sudo make run` starts the panel, `make test` runs every suite;
# both first install whatever the machine is missing.

SUDO := $(if $(filter 0,$(shell id -u)),,sudo)
# PORT=8080 overrides the port of config.json (default 6432).
PORT ?=

# Debian packages: building, running, testing.
APT_BUILD := g++ cmake ninja-build pkg-config libboost1.81-dev libboost-url1.81-dev nlohmann-json3-dev \
             libre2-dev libkainjow-mustache-dev libmariadb-dev libcrypt-dev libfmt-dev libgtest-dev \
             libicu-dev
APT_BUILD += libssl-dev libqrencode-dev
APT_RUN   := sudo procps
# The fleet: Ansible (with ansible.posix and community.general) over the SSH client.
APT_RUN   += ansible openssh-client
APT_TEST  := chromium util-linux iproute2 openssl nginx-light curl stow mariadb-server mariadb-client python3 ufw cron \
             php8.2-fpm php8.2-cli
# The Debian package: cpack's DEB generator (dpkg-shlibdeps, file); its test (lintian, systemd-analyze).
APT_DEB   := dpkg-dev file
APT_TEST  += $(APT_DEB) lintian systemd
APT_BENCH := wrk nginx-light chromium
# Simulated servers of the fleet tests and benchmark.
APT_TEST  += openssh-server
APT_BENCH += openssh-server
APT_FUZZ  := clang-16 libclang-rt-16-dev

BUILD      := build
BUILD_ASAN := build-asan
BUILD_FUZZ := build-fuzz
FUZZ_SECONDS ?= 60
CMAKE_FLAGS := -G Ninja -DVANTOREL_WERROR=ON

.PHONY: all deps deps-test deps-bench deps-fuzz build run test test-unit test-api test-browser test-package test-asan bench fuzz clean deb

all: build

# Installs only what is missing, so a ready machine never touches the network.
define apt_install
	@missing=$$(for p in $(1); do dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q '^install ok installed' || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	  echo "Installing:" $$missing; \
	  $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get update -qq && \
	  $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $$missing; \
	fi
endef

# Node.js may come from elsewhere with its own npm; only a missing one is installed.
deps:
	$(call apt_install,$(APT_BUILD) $(APT_RUN))
	@command -v node >/dev/null && command -v npm >/dev/null || $(call apt_install_now,nodejs npm)
	@if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then \
	  npm ci --no-audit --no-fund; fi

define apt_install_now
	{ $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get update -qq && \
	  $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $(1); }
endef

deps-test: deps
	$(call apt_install,$(APT_TEST))

deps-bench: deps
	$(call apt_install,$(APT_BENCH))

deps-fuzz: deps
	$(call apt_install,$(APT_FUZZ))

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD)

run: build
	$(SUDO) ./$(BUILD)/vantorel -otp $(if $(PORT),-port $(PORT))

test: deps-test build
	$(MAKE) --no-print-directory test-unit test-api test-browser test-package
	$(MAKE) --no-print-directory test-asan

test-unit:
	tests/sandbox/run ./$(BUILD)/unit_tests --gtest_brief=1

test-api:
	tests/sandbox/run node --test --test-concurrency=1 tests/api/

test-browser:
	tests/sandbox/run node --test --test-concurrency=1 tests/browser/

# Builds the Debian package, checks it, installs it in a private namespace and starts it.
test-package:
	tests/package/run $(BUILD)

# build/vantorel_<version>_amd64.deb
deb: build
	$(call apt_install,$(APT_DEB))
	cd $(BUILD) && cpack -G DEB

# The unit and black-box suites once more under AddressSanitizer and UndefinedBehaviorSanitizer.
test-asan: deps-test
	@[ -f $(BUILD_ASAN)/build.ninja ] || cmake -S . -B $(BUILD_ASAN) $(CMAKE_FLAGS) -DVANTOREL_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
	cmake --build $(BUILD_ASAN)
	tests/sandbox/run ./$(BUILD_ASAN)/unit_tests --gtest_brief=1
	VT_SANITIZED=1 VANTOREL_BIN=$(CURDIR)/$(BUILD_ASAN)/vantorel tests/sandbox/run node --test --test-concurrency=1 tests/api/

bench: deps-bench build
	bench/static
	bench/idle
	bench/memory
	bench/processes
	bench/sysinfo
	bench/logfan
	bench/services
	bench/listing
	bench/editor-wire
	bench/jobs
	bench/slowbody
	bench/fleet

# Each fuzz/NAME_fuzz.cpp for FUZZ_SECONDS under libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer, on a copy of fuzz/corpus/NAME (what it finds stays
# in build-fuzz/); fails on the first crash, whose input is left in build-fuzz/.
fuzz: deps-fuzz
	@[ -f $(BUILD_FUZZ)/build.ninja ] || CC=clang-16 CXX=clang++-16 cmake -S . -B $(BUILD_FUZZ) $(CMAKE_FLAGS) -DVANTOREL_FUZZ=ON
	cmake --build $(BUILD_FUZZ) --target fuzzers
	@set -e; for source in fuzz/*_fuzz.cpp; do \
	  fuzzer=$$(basename $$source .cpp); name=$${fuzzer%_fuzz}; corpus=$(BUILD_FUZZ)/corpus/$$name; \
	  rm -rf $$corpus; mkdir -p $$corpus; cp -R fuzz/corpus/$$name/. $$corpus/; \
	  echo "== $$fuzzer for $(FUZZ_SECONDS) s"; \
	  ./$(BUILD_FUZZ)/$$fuzzer -max_total_time=$(FUZZ_SECONDS) -timeout=10 -print_final_stats=1 \
	    -artifact_prefix=$(BUILD_FUZZ)/$$fuzzer- $$corpus 2>$(BUILD_FUZZ)/$$fuzzer.log || \
	    { tail -n 60 $(BUILD_FUZZ)/$$fuzzer.log; exit 1; }; \
	  grep -E '^(Done|stat::number_of_executed_units)' $(BUILD_FUZZ)/$$fuzzer.log; \
	done

clean:
	rm -rf $(BUILD) $(BUILD_ASAN) $(BUILD_FUZZ)
