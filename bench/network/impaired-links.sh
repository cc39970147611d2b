#!/usr/bin/env bash
# Sessions over impaired links against a plain link, inside a private network namespace (needs root).
#   bench/network/impaired-links.sh [MiB per file, default 20] [glass samples, default 10] [scene names, comma-separated]
set -euo pipefail
cd "$(dirname "$0")/../.."
exec tests/support/netns.sh node bench/network/impaired-links.mjs "$@"
