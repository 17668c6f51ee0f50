#!/usr/bin/env bash
# Prepares what the tests need besides the build (kept idempotent and offline-safe).
set -euo pipefail
exit 0
