#!/usr/bin/env bash
# Static checks: ruff over the Python code, mypy --strict over the package,
# and stubtest, which compares the stubs with the installed modules.
set -euo pipefail
cd "$(dirname "$0")/.."

source scripts/cmake-env.sh
source scripts/setup.sh
install_package lint

python3 -m ruff check src tests bench fuzz
python3 -m mypy src
# From another folder, so that the installed package is the one checked.
(cd / && python3 -m mypy.stubtest bindelta)
