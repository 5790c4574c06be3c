#!/usr/bin/env bash
# Runs one fuzz target for a bounded time under AddressSanitizer and
# UndefinedBehaviorSanitizer:
#
#   bash scripts/fuzz.sh TARGET SECONDS [extra libFuzzer flags]
#   bash scripts/fuzz.sh TARGET replay FILE...   (runs each input once)
#   bash scripts/fuzz.sh all SECONDS              (every target at once)
#
# Targets:
#   patch_walk   the patch walk on arbitrary records, blocks, old bytes and sizes
#   round_trip   diff then patch on arbitrary pairs, with the delta's properties
#   delta_file   the delta-file reader on arbitrary bytes (Python, atheris)
#   patch_call   core.patch on arbitrary Python control lists (Python, atheris)
#   tree         the tree-delta reader and applier on arbitrary bytes (Python, atheris)
#
# Starts from fuzz/seeds/TARGET and keeps what it finds in
# build/fuzz/corpus/TARGET; a crashing input lands in build/fuzz/artifacts/TARGET
# and the script fails. Installs clang, libFuzzer and atheris when missing.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

ensure_clang() {
    local probe
    probe=$(mktemp -d)
    echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' \
        >"$probe/t.cpp"
    if ! clang++ -fsanitize=fuzzer,address,undefined "$probe/t.cpp" -o "$probe/t" 2>/dev/null; then
        apt-get update -qq
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq clang libclang-rt-dev
    fi
    rm -rf "$probe"
}

# Prints the figures for the closing line from libFuzzer's own report.
summarize() {
    local log="$1"
    local done_line runs
    done_line=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -n 1 || true)
    runs=$(sed -n 's/^stat::number_of_executed_units: //p' "$log" | tail -n 1)
    if [ "$seconds" = replay ]; then
        echo "fuzz $target: replayed $(grep -c '^Executed ' "$log") inputs"
    else
        echo "fuzz $target: ${runs:-?} executions in ${seconds}s; ${done_line#*DONE   }"
    fi
}

# Runs a fuzzer command with its environment (VAR=value words first), keeps
# its whole output in the target's log, shows all but the progress lines,
# then prints the summary and returns the fuzzer's status.
run_logged() {
    local log="$root/build/fuzz/$target.log"
    set +e
    env "$@" "${common_flags[@]}" "${fuzzer_args[@]}" "${inputs[@]}" 2>&1 |
        tee "$log" | grep -v -E '^(#[0-9]+[[:space:]]+(NEW|REDUCE|pulse)|"|###### |INFO: Instrumenting)'
    local status=${PIPESTATUS[0]}
    set -e
    summarize "$log"
    return "$status"
}

build_cpp() {
    ensure_clang
    source "$root/scripts/cmake-env.sh"
    cmake -S fuzz -B build/fuzz/cmake -DCMAKE_CXX_COMPILER=clang++ >/dev/null
    cmake --build build/fuzz/cmake --parallel "${@/#/--target=fuzz_}"
}

run_cpp() {
    run_logged ASAN_OPTIONS="halt_on_error=1:abort_on_error=1:detect_leaks=1:strict_memcmp=0" \
        UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1" \
        "build/fuzz/cmake/fuzz_$target"
}

# The Python targets run the package built with clang, ASan, UBSan and
# coverage counters, under the ASan runtime that atheris ships with libFuzzer
# inside: GCC's runtime would take over the coverage hooks and blind it.
build_fuzz_module() {
    local venv="$root/build/fuzz/venv"
    if [ ! -x "$venv/bin/python" ]; then
        python3 -m venv "$venv"
    fi
    fuzz_python="$venv/bin/python"
    "$fuzz_python" -m pip install --quiet --disable-pip-version-check "atheris>=2.3"
    # The flags of BINDELTA_SANITIZE but for vptr checks, which need the C++
    # half of the UBSan runtime that the preloaded runtime lacks, and for
    # checks of calls through function pointers, whose handler it lacks too.
    local flags="-fsanitize=address,undefined,fuzzer-no-link -fno-sanitize=vptr,function"
    flags+=" -fno-sanitize-recover=all -fno-omit-frame-pointer -g"
    "$fuzz_python" -m pip install --quiet --disable-pip-version-check \
        -C build-dir="$root/build/fuzz/wheel" -C cmake.build-type=RelWithDebInfo \
        -C cmake.define.CMAKE_CXX_COMPILER=clang++ -C "cmake.define.CMAKE_CXX_FLAGS=$flags" \
        -C "cmake.define.CMAKE_MODULE_LINKER_FLAGS=-fsanitize=address,undefined" \
        "$root"
    fuzz_runtime="$("$fuzz_python" -c 'import atheris; print(atheris.path())')/asan_with_fuzzer.so"
}

run_python() {
    # detect_leaks=0: the interpreter keeps objects until exit by design.
    # PYTHONMALLOC=malloc gives every interpreter allocation exact red zones.
    run_logged LD_PRELOAD="$fuzz_runtime" PYTHONMALLOC=malloc \
        ASAN_OPTIONS="halt_on_error=1:abort_on_error=1:detect_leaks=0:strict_memcmp=0:allocator_may_return_null=1" \
        UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1" \
        "$fuzz_python" "fuzz/fuzz_$target.py"
}

# Sets the folders and flags of one target's run.
prepare_run() {
    corpus="$root/build/fuzz/corpus/$target"
    artifacts="$root/build/fuzz/artifacts/$target"
    seeds="$root/fuzz/seeds/$target"
    mkdir -p "$corpus" "$artifacts"
    # The match search is quadratic on long runs of one byte value; inputs up
    # to 4 KiB keep every run well inside the time limit while still covering
    # long matches, several records and the splits between them.
    common_flags=(-max_total_time="$seconds" -max_len=4096 -timeout=20 -rss_limit_mb=4096
                  -print_final_stats=1 -artifact_prefix="$artifacts/")
    inputs=("$corpus" "$seeds")
    if [ "$seconds" = replay ]; then
        common_flags=(-rss_limit_mb=4096)
        inputs=()
    fi
}

cpp_targets=(patch_walk round_trip)
python_targets=(delta_file patch_call tree)

# Everything runs from here, once the whole file has been read.
main() {
    if [ $# -lt 2 ]; then
        sed -n '2,18p' "$0" | sed 's/^# \{0,1\}//' >&2
        exit 2
    fi
    target="$1"
    seconds="$2"
    shift 2
    fuzzer_args=("$@")
    if [ "$target" = all ]; then
        if [ "$seconds" = replay ]; then
            echo "fuzz: replay takes one target" >&2
            exit 2
        fi
        run_all
        return
    fi
    prepare_run
    case "$target" in
        patch_walk | round_trip) build_cpp "$target" && run_cpp ;;
        delta_file | patch_call | tree) ensure_clang && build_fuzz_module && run_python ;;
        *) echo "fuzz: unknown target $target" >&2; exit 2 ;;
    esac
}

# Every target at once, each on a core of its own, after one build of each
# kind; their reports follow one another once all have ended.
run_all() {
    build_cpp "${cpp_targets[@]}"
    build_fuzz_module
    local failed=()
    for target in "${cpp_targets[@]}" "${python_targets[@]}"; do
        (run_one "$target" >"$root/build/fuzz/$target.report" 2>&1) &
    done
    wait
    for target in "${cpp_targets[@]}" "${python_targets[@]}"; do
        cat "$root/build/fuzz/$target.report"
        grep -q "^fuzz $target: ended with status 0$" "$root/build/fuzz/$target.report" ||
            failed+=("$target")
    done
    if [ ${#failed[@]} -gt 0 ]; then
        echo "fuzz: failed: ${failed[*]}" >&2
        return 1
    fi
}

# One target from a build made already, closing with the fuzzer's status.
run_one() {
    target="$1"
    prepare_run
    local status=0
    case "$target" in
        patch_walk | round_trip) run_cpp || status=$? ;;
        *) run_python || status=$? ;;
    esac
    echo "fuzz $target: ended with status $status"
}

main "$@"
exit
