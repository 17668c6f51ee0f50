#!/usr/bin/env bash
# Prepares what the tests need besides the build (kept idempotent and offline-safe).
set -euo pipefail
cd "$(dirname "$0")/.."

# The MCP client tests run real servers from the npm registry, pinned by
# tests/mcp/npm/package-lock.json. Installed once per lock file: a stamp in
# node_modules records which lock file the installed tree came from.
mcp_npm=tests/mcp/npm
stamp="$mcp_npm/node_modules/.tarnwick-lock.sha256"
want=$(sha256sum "$mcp_npm/package-lock.json" | cut -d' ' -f1)
if [ "$(cat "$stamp" 2>/dev/null || true)" != "$want" ]; then
  if ! command -v npm >/dev/null 2>&1; then
    echo "test-setup: npm not found; the MCP server tests will fail (run scripts/install-deps.sh)" >&2
  elif (cd "$mcp_npm" && npm ci --no-audit --no-fund --loglevel=error); then
    echo "$want" >"$stamp"
  else
    echo "test-setup: npm ci failed; the MCP server tests will fail" >&2
  fi
fi
