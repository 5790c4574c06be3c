#!/usr/bin/env bash
# Installs GoogleTest from Debian's libgtest-dev when it is missing.
set -euo pipefail
if [ ! -f /usr/include/gtest/gtest.h ]; then
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq libgtest-dev
fi
