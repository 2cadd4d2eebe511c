#!/usr/bin/env bash
# Builds everything (simulator, tool, tests, the ARM image) and passes the
# tests. Each step of scripts/ci.d runs in order; any failure stops the run.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
for step in scripts/ci.d/*.sh; do
  echo "== ${step#scripts/ci.d/}"
  bash "$step"
done
echo "== all steps passed"
