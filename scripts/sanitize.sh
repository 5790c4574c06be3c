#!/usr/bin/env bash
# Runs the whole C++ and Python test suite with AddressSanitizer and
# UndefinedBehaviorSanitizer. Any sanitizer report ends the run with an error.
#
#   bash scripts/sanitize.sh          build both, run both suites
#   bash scripts/sanitize.sh cpp      only the C++ tests
#   bash scripts/sanitize.sh python   only the Python tests that reach C++ (extra arguments go to pytest)
#
# The sanitized package is installed into its own virtual environment,
# build/sanitize/venv, so the normal install (editable or not) is left alone
# and cannot shadow it. Other scripts may source this file for
# build_sanitized_module, run_sanitized_python and sanitize_python_bin.
set -euo pipefail

sanitize_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
sanitize_dir="$sanitize_root/build/sanitize"
sanitize_venv="$sanitize_dir/venv"
sanitize_python_bin="$sanitize_venv/bin/python"

# GCC's runtime, since GCC builds the module; the interpreter itself is not
# instrumented, so the runtime has to be loaded ahead of it.
sanitize_cxx=g++

# halt_on_error and abort: the first report stops the process, so the test
# runner cannot carry on past it.
sanitize_ubsan_options="halt_on_error=1:abort_on_error=1:print_stacktrace=1"
# strict_memcmp=0: the match search compares suffixes megabytes long that
# differ early; checking the whole length of every compare would make the
# search quadratic. The bytes memcmp actually reads are still checked.
sanitize_asan_common="halt_on_error=1:abort_on_error=1:strict_string_checks=1:strict_memcmp=0"
sanitize_asan_cpp_options="$sanitize_asan_common:detect_leaks=1:detect_stack_use_after_return=1"
# The interpreter keeps objects alive until exit by design, so leak checking
# is off under Python; bench/memory_soak.py watches the module for leaks.
sanitize_asan_python_options="$sanitize_asan_common:detect_leaks=0"

source "$sanitize_root/scripts/cmake-env.sh"
source "$sanitize_root/scripts/setup.sh"

sanitize_cpp() {
    bash "$sanitize_root/scripts/ensure-gtest.sh"
    cmake -S "$sanitize_root" -B "$sanitize_dir/cpp" \
        -DCMAKE_CXX_COMPILER="$sanitize_cxx" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DBINDELTA_BUILD_TESTS=ON -DBINDELTA_SANITIZE=ON -DBINDELTA_WERROR=ON
    cmake --build "$sanitize_dir/cpp" --parallel
    ASAN_OPTIONS="$sanitize_asan_cpp_options" UBSAN_OPTIONS="$sanitize_ubsan_options" \
        ctest --test-dir "$sanitize_dir/cpp" --output-on-failure -j "$BINDELTA_JOBS"
}

build_sanitized_module() {
    if [ ! -x "$sanitize_python_bin" ]; then
        python3 -m venv "$sanitize_venv"
    fi
    "$sanitize_python_bin" -m pip install --quiet --disable-pip-version-check \
        -C build-dir="$sanitize_dir/wheel" -C cmake.build-type=RelWithDebInfo \
        -C cmake.define.CMAKE_CXX_COMPILER="$sanitize_cxx" -C cmake.define.BINDELTA_SANITIZE=ON \
        -C cmake.define.BINDELTA_WERROR=ON \
        "$sanitize_root[test]"
    local module
    module=$(run_sanitized_python "$sanitize_python_bin" -c "import bindelta.core as c; print(c.__file__)")
    case "$module" in
        "$sanitize_venv"/*) ;;
        *) echo "sanitize: the venv imports $module, not its own build" >&2; return 1 ;;
    esac
    # The whole listing first: grep -q would stop reading early, and the
    # pipe's failure (SIGPIPE in ldd) would count under pipefail.
    local linked
    linked=$(ldd "$module")
    if [[ "$linked" != *libasan* ]]; then
        echo "sanitize: $module is not linked with AddressSanitizer" >&2
        return 1
    fi
    echo "sanitize: sanitized module $module"
}

# Runs a command under the sanitizer runtime; child processes inherit the
# same settings. Give it "$sanitize_python_bin" to run the sanitized package.
run_sanitized_python() {
    LD_PRELOAD="$("$sanitize_cxx" -print-file-name=libasan.so)" \
        ASAN_OPTIONS="$sanitize_asan_python_options" \
        UBSAN_OPTIONS="$sanitize_ubsan_options" \
        PYTHONMALLOC=malloc \
        "$@"
}

# The tests marked front_end drive the C++ module only through calls that
# other tests make too, so they run plain (scripts/test.sh) and not here.
sanitize_python() {
    build_sanitized_module
    # pytest captures the tests' stderr, and a report that aborts the
    # process would vanish with it, so the runtimes write to files instead:
    # any file there fails the run, even from a child process.
    local reports="$sanitize_dir/reports"
    rm -rf "$reports"
    mkdir -p "$reports"
    local status=0
    (cd "$sanitize_root" &&
        sanitize_asan_python_options+=":log_path=$reports/asan" &&
        sanitize_ubsan_options+=":log_path=$reports/ubsan" &&
        run_sanitized_python "$sanitize_python_bin" -m pytest -ra -p no:cacheprovider \
            -n "$BINDELTA_JOBS" -m "not front_end" "$@") ||
        status=$?
    if compgen -G "$reports/*" >/dev/null; then
        cat "$reports"/* >&2
        echo "sanitize: sanitizer reports above" >&2
        return 1
    fi
    return "$status"
}

if [[ "${BASH_SOURCE[0]}" == "$0" ]]; then
    what="${1:-all}"
    [ $# -gt 0 ] && shift
    case "$what" in
        cpp) sanitize_cpp ;;
        python) sanitize_python "$@" ;;
        all) sanitize_cpp && sanitize_python "$@" ;;
        *) echo "usage: $0 [all|cpp|python [pytest args]]" >&2; exit 2 ;;
    esac
    exit
fi
