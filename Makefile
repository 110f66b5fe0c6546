# Front door. `sudo make run` starts the panel, `make test` runs every suite;
# both first install whatever the machine is missing.

SUDO := $(if $(filter 0,$(shell id -u)),,sudo)
# PORT=8080 overrides the port of config.json (default 6432).
PORT ?=

# Debian packages: building, running, testing.
APT_BUILD := g++ cmake ninja-build pkg-config libboost1.81-dev libboost-url1.81-dev nlohmann-json3-dev \
             libre2-dev libkainjow-mustache-dev libmariadb-dev libcrypt-dev libfmt-dev libgtest-dev
APT_RUN   := sudo procps
APT_TEST  := chromium util-linux iproute2 openssl
APT_BENCH := wrk nginx-light

BUILD      := build
BUILD_ASAN := build-asan
CMAKE_FLAGS := -G Ninja -DVANTOREL_WERROR=ON

.PHONY: all deps deps-test deps-bench build run test test-unit test-api test-browser test-asan bench clean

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

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD)

run: build
	$(SUDO) ./$(BUILD)/vantorel -otp $(if $(PORT),-port $(PORT))

test: deps-test build
	$(MAKE) --no-print-directory test-unit test-api test-browser
	$(MAKE) --no-print-directory test-asan

test-unit:
	tests/sandbox/run ./$(BUILD)/unit_tests --gtest_brief=1

test-api:
	tests/sandbox/run node --test --test-concurrency=1 tests/api/

test-browser:
	tests/sandbox/run node --test --test-concurrency=1 tests/browser/

# The unit and black-box suites once more under AddressSanitizer and UndefinedBehaviorSanitizer.
test-asan: deps-test
	@[ -f $(BUILD_ASAN)/build.ninja ] || cmake -S . -B $(BUILD_ASAN) $(CMAKE_FLAGS) -DVANTOREL_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
	cmake --build $(BUILD_ASAN)
	tests/sandbox/run ./$(BUILD_ASAN)/unit_tests --gtest_brief=1
	VANTOREL_BIN=$(CURDIR)/$(BUILD_ASAN)/vantorel tests/sandbox/run node --test --test-concurrency=1 tests/api/

bench: deps-bench build
	bench/static
	bench/idle
	bench/memory

clean:
	rm -rf $(BUILD) $(BUILD_ASAN)
