# Sourced by the test scripts: how many tests run at once, and the install
# of the package under test.

# ctest -j and pytest -n: at most 8, so that a shared machine keeps some
# cores; set BINDELTA_JOBS to choose.
if [ -z "${BINDELTA_JOBS:-}" ]; then
    BINDELTA_JOBS=$(nproc)
    [ "$BINDELTA_JOBS" -gt 8 ] && BINDELTA_JOBS=8
fi
export BINDELTA_JOBS

# Installs the package from this checkout with warnings as errors and the
# given extras, unless BINDELTA_INSTALLED says that it is installed already
# (.ci/run installs it once for all its steps).
install_package() {
    if [ -z "${BINDELTA_INSTALLED:-}" ]; then
        # The build links liblzma (Debian's liblzma-dev).
        if [ ! -f /usr/include/lzma.h ] && command -v apt-get >/dev/null 2>&1; then
            apt-get update -qq
            DEBIAN_FRONTEND=noninteractive apt-get install -y -qq liblzma-dev
        fi
        python3 -m pip install --quiet --disable-pip-version-check \
            -C cmake.define.BINDELTA_WERROR=ON ".[$1]"
    fi
}
