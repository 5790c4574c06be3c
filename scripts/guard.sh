#!/usr/bin/env bash
# The long guard: the fast diff (induced sort on one thread and several, guide
# search, search ahead on 1 to 16 threads) against the straightforward one
# (prefix doubling, plain bisection) on ten times the generated inputs of the
# test suite and on every corpus pair, requiring identical indexes and deltas.
# BINDELTA_CORPUS may point at another folder of pairs.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/ensure-gtest.sh
source scripts/cmake-env.sh
cmake -S . -B build/guard -DBINDELTA_BUILD_TESTS=ON -DCMAKE_BUILD_TYPE=Release
cmake --build build/guard --parallel
BINDELTA_GUARD_FULL=1 ./build/guard/tests/cpp/bindelta_cpp_tests --gtest_filter='Guard.*'
