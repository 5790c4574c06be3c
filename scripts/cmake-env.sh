# Sourced by the build scripts: CMake builds with Ninja when it is installed
# and no generator is chosen already.
if [ -z "${CMAKE_GENERATOR:-}" ] && command -v ninja >/dev/null 2>&1; then
    export CMAKE_GENERATOR=Ninja
fi
