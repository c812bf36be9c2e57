#!/usr/bin/env bash
# Removes test networks whose owning test has died (run before and after the tests that
# build networks, so a killed test leaves nothing behind for long).
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
require_root
TESTNET_QUIET= tn gc
