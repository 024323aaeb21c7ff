#!/usr/bin/env bash
# Sets up, builds and runs every test. Extra arguments go to cmake, for
# example -DTOVAN_SANITIZE=ON; BUILD_DIR chooses the build folder;
# EXCLUDE_LABEL leaves out the tests with that CTest label (a regular
# expression over whole labels: EXCLUDE_LABEL='vm|slow').
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --tests
build=${BUILD_DIR:-build}
exclude=()
[ -z "${EXCLUDE_LABEL:-}" ] || exclude=(--label-exclude "^($EXCLUDE_LABEL)\$")
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
cmake --build "$build" -j "$(nproc)"
ctest --test-dir "$build" -j "$(nproc)" --output-on-failure "${exclude[@]}"
