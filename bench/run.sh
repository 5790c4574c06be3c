#!/usr/bin/env bash
# The benchmark in one command: installs the peers (xdelta3 and zstd from
# Debian, hdiffpatch and matplotlib from PyPI) and this package, then runs
# bench/benchmark.py with the arguments given (see --help; --quick for a
# short trial run, --no-large to leave out the large pairs). The large pairs
# are cached in $BINDELTA_LARGE (default ~/.cache/bindelta-bench/large) and
# fetched there when missing. Set BINDELTA_BENCH_NO_INSTALL=1 to skip
# installing the package (measure the one already installed).
set -euo pipefail
cd "$(dirname "$0")/.."

as_root=()
if [ "$(id -u)" -ne 0 ]; then
    as_root=(sudo)
fi
missing=()
command -v xdelta3 >/dev/null 2>&1 || missing+=(xdelta3)
command -v zstd >/dev/null 2>&1 || missing+=(zstd)
[ -x /usr/bin/time ] || missing+=(time) # GNU time: every run's peak RSS
command -v taskset >/dev/null 2>&1 || missing+=(util-linux) # one core per run
if [ "${#missing[@]}" -gt 0 ]; then
    echo "installing ${missing[*]} ..." >&2
    "${as_root[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -qq "${missing[@]}" >&2
fi

pip_install() {
    python3 -m pip install --quiet --disable-pip-version-check "$@" >&2
}
for pkg in hdiffpatch matplotlib; do
    python3 -c "import $pkg" >/dev/null 2>&1 || pip_install "$pkg" ||
        echo "warning: could not install $pkg; its columns will be marked unavailable" >&2
done

if [ "${BINDELTA_BENCH_NO_INSTALL:-0}" != 1 ]; then
    # Keep an editable install of this tree editable (others may be working
    # in it); otherwise install the package from this tree.
    where=$(python3 -c 'import bindelta, os; print(os.path.realpath(bindelta.__file__))' 2>/dev/null || true)
    echo "building and installing bindelta ..." >&2
    if [ -n "$where" ] && [[ "$where" == "$(pwd -P)/src/"* ]]; then
        pip_install -e . || echo "warning: building bindelta failed; its columns will be marked unavailable" >&2
    else
        pip_install . || echo "warning: building bindelta failed; its columns will be marked unavailable" >&2
    fi
fi

export BINDELTA_BENCH_RUNNER=run.sh
exec python3 bench/benchmark.py "$@"
