#!/usr/bin/env bash
# Installs what the tests need and runs every test: C++ (GoogleTest through
# CTest) and Python (pytest). Warnings are errors in this build.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/ensure-gtest.sh
source scripts/cmake-env.sh
source scripts/setup.sh

install_package test

cmake -S . -B build/cpp-tests -DBINDELTA_BUILD_TESTS=ON -DBINDELTA_WERROR=ON
cmake --build build/cpp-tests --parallel
ctest --test-dir build/cpp-tests --output-on-failure -j "$BINDELTA_JOBS"

python3 -m pytest -n "$BINDELTA_JOBS"
