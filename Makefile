# Front door. `sudo make run` starts the panel, `make test` runs every suite;
# both first install whatever the machine is missing.

SUDO := $(if $(filter 0,$(shell id -u)),,sudo)
# PORT=8080 overrides the port of config.json (default 6432).
PORT ?=

# Debian packages: building, running, testing. A name whose version differs
# from release to release carries its lowest version in braces: names with the
# same braces take one version, the one installed, else the newest this
# machine's apt offers (libboost1.81-dev on Debian 12, libboost1.83-dev on
# Debian 13 and Ubuntu 24.04; php8.2-fpm, php8.4-fpm, php8.3-fpm). See
# tools/apt-packages; `tools/apt-packages resolve NAME...` shows the choice.
APT_BUILD := g++ cmake ninja-build pkg-config libboost{1.81}-dev libboost-url{1.81}-dev nlohmann-json3-dev \
             libre2-dev libkainjow-mustache-dev libmariadb-dev libcrypt-dev libfmt-dev libgtest-dev \
             libicu-dev
APT_BUILD += libssl-dev libqrencode-dev
# A compiler cache: build folders and rebuilds share objects.
APT_BUILD += ccache
APT_RUN   := sudo procps
# The fleet: Ansible (with ansible.posix and community.general) over the SSH client.
APT_RUN   += ansible openssh-client
APT_TEST  := chromium util-linux iproute2 openssl nginx-light curl stow mariadb-server mariadb-client python3 ufw cron \
             php{8.2}-fpm php{8.2}-cli
# Certificates of sites: certbot against a local ACME server (pebble).
APT_TEST  += certbot pebble
# The Debian package: cpack's DEB generator (dpkg-shlibdeps, file); its test (lintian, systemd-analyze).
APT_DEB   := dpkg-dev file
APT_TEST  += $(APT_DEB) lintian systemd
# /metrics: promtool checks the text, a real Prometheus scrapes the panel.
APT_TEST  += prometheus
# The installer's dotfiles repository is a git repository the tests make.
APT_TEST  += git
APT_BENCH := wrk nginx-light chromium
# bench/tls-idle reads the panel's heap figures with gdb.
APT_BENCH += gdb
# Simulated servers of the fleet tests and benchmark.
APT_TEST  += openssh-server
APT_BENCH += openssh-server
APT_FUZZ  := clang-16 libclang-rt-16-dev
# make test-debian13: a Debian 13 system made under build/debian13.
APT_DEBIAN13 := debootstrap

BUILD      := build
BUILD_ASAN := build-asan
BUILD_FUZZ := build-fuzz
FUZZ_SECONDS ?= 60
CMAKE_FLAGS := -G Ninja -DVANTOREL_WERROR=ON
CMAKE_FLAGS_ASAN := -DVANTOREL_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
# A compiler cache, where the machine has one, shares objects between build folders and rebuilds.
CMAKE_FLAGS += $(if $(shell command -v ccache),-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
# ccache caches the units built with a precompiled header only when told to
# overlook what differs between the header's build and theirs (the machine's
# own setting is kept and these two added).
ifneq ($(shell command -v ccache),)
export CCACHE_SLOPPINESS := $(shell { ccache -k sloppiness 2>/dev/null | tr -d " " | tr , "\n"; printf "pch_defines\ntime_macros\n"; } | sort -u | paste -sd,)
endif

# `make test`: each test file in its own sandbox (tests/suite), TEST_JOBS at a
# time in each chain; the chains' logs stay in these folders. By default the
# normal chain runs, then the sanitizer chain, one file at a time: on two cores,
# four files and a build at once starved the suites that bound a count or a
# wait (the audit flood, the login throttle, a provisioning run).
# `TEST_JOBS=2 TEST_CHAINS_TOGETHER=1 make test` is the faster run for a quiet, larger machine.
TEST_JOBS ?= 1
TEST_CHAINS_TOGETHER ?= 0
TEST_LOGS := $(BUILD)/test-logs
TEST_LOGS_ASAN := $(BUILD_ASAN)/test-logs

.PHONY: style all deps deps-test deps-bench deps-fuzz build build-asan run test test-unit test-api test-browser test-package test-asan test-debian13 bench fuzz clean deb

all: build

# Installs only what is missing, so a ready machine never touches the network.
define apt_install
	@tools/apt-packages install $(1)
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

# Two chains side by side, each with its own build folder and sandboxes (tests/chain):
# the normal one (build, unit, black-box, browser, package) and the sanitizer one
# (build, unit, black-box). Each chain's output is printed whole once both have
# ended, then the slowest tests, each stage's wall time, and last the line
# "N passed, N failed". Fails when either chain failed.
test: deps-test
	@mkdir -p $(TEST_LOGS) $(TEST_LOGS_ASAN)
	@echo "make test: the normal and the sanitizer chain$(if $(filter 1,$(TEST_CHAINS_TOGETHER)), side by side,); their logs: $(TEST_LOGS)/chain.log, $(TEST_LOGS_ASAN)/chain.log"
	@start=$$(date +%s); \
	MAKE="$(MAKE)" BUILD=$(BUILD) TEST_JOBS=$(TEST_JOBS) tests/chain normal $(TEST_LOGS) >$(TEST_LOGS)/chain.log 2>&1 & normal=$$!; \
	if [ "$(TEST_CHAINS_TOGETHER)" != 1 ]; then wait $$normal; echo $$? >$(TEST_LOGS)/status; fi; \
	MAKE="$(MAKE)" BUILD_ASAN=$(BUILD_ASAN) TEST_JOBS=$(TEST_JOBS) tests/chain sanitizer $(TEST_LOGS_ASAN) >$(TEST_LOGS_ASAN)/chain.log 2>&1 & sanitizer=$$!; \
	if [ "$(TEST_CHAINS_TOGETHER)" = 1 ]; then wait $$normal; echo $$? >$(TEST_LOGS)/status; fi; \
	wait $$sanitizer; echo $$? >$(TEST_LOGS_ASAN)/status; \
	node tests/report.mjs $$(($$(date +%s) - start)) normal=$(TEST_LOGS) sanitizer=$(TEST_LOGS_ASAN); \
	[ "$$(cat $(TEST_LOGS)/status)$$(cat $(TEST_LOGS_ASAN)/status)" = 00 ]

# The include direction of src/core's layers, and the C++ and JavaScript formats (`tools/check-format --fix` formats).
style: deps
	tools/check-layers
	tools/check-format

test-unit:
	tests/sandbox/run ./$(BUILD)/unit_tests --gtest_brief=1

test-api:
	tests/suite $(TEST_LOGS)/black-box $(TEST_JOBS) tests/api

test-browser:
	tests/suite $(TEST_LOGS)/browser $(TEST_JOBS) tests/browser

# Builds the Debian package, checks it, installs it in a private namespace and starts it.
test-package:
	tests/package/run $(BUILD)

# build/vantorel_<version>~<release>_amd64.deb, built for this machine's release
# (~deb12, ~deb13, ~ubuntu24.04) and depending on its library packages.
deb: build
	$(call apt_install,$(APT_DEB))
	cd $(BUILD) && cpack -G DEB

build-asan: deps
	@[ -f $(BUILD_ASAN)/build.ninja ] || cmake -S . -B $(BUILD_ASAN) $(CMAKE_FLAGS) $(CMAKE_FLAGS_ASAN)
	cmake --build $(BUILD_ASAN)

# The unit and black-box suites once more under AddressSanitizer and UndefinedBehaviorSanitizer.
test-asan: deps-test build-asan
	tests/sandbox/run ./$(BUILD_ASAN)/unit_tests --gtest_brief=1
	VT_SANITIZED=1 VANTOREL_BIN=$(CURDIR)/$(BUILD_ASAN)/vantorel tests/suite $(TEST_LOGS_ASAN)/black-box $(TEST_JOBS) tests/api

# The README's two commands (`sudo make run`, then `make $(DEBIAN13_GOALS)`) in a
# fresh Debian 13 made with debootstrap under build/debian13 (kept for the next
# run); see tests/debian13/run. DEBIAN13_GOALS="test-unit test-api" runs fewer suites.
DEBIAN13_GOALS ?= test
test-debian13:
	$(call apt_install,$(APT_DEBIAN13))
	tests/debian13/run $(DEBIAN13_GOALS)

bench: deps-bench build
	bench/static
	bench/idle
	bench/tls-idle
	bench/memory
	bench/processes
	bench/sysinfo
	bench/logfan
	bench/services
	bench/listing
	bench/editor-wire
	bench/jobs
	bench/slowbody
	bench/metrics
	bench/fleet
	bench/terminal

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
