#!/usr/bin/env bash
# Runs the same scenarios against the fake runtime and against a real Codex runtime, and shows the
# difference for a person to judge. Nothing here is run by the tests.
#
#   tools/fake-codex/compare-with-real.sh FAKE REAL
#
# FAKE is the built fake (<build>/tools/fake-codex/codex; the codex-keyring-item target must be built
# beside it), REAL a real runtime, e.g. the pinned one scripts/bundle-codex keeps in
# ~/.cache/corvane/codex/<version>/codex. Each scenario runs on both sides in fresh homes with the
# executor's arguments and clean environment: protocol errors; the keyring store with nothing stored,
# with credentials in the keyring item, with credentials only in auth.json, with an unreadable item,
# without a Secret Service; the file store; a device-code sign-in left pending and then a sign-out (a
# loopback server stands in for the issuer); one-shot runs signed in, signed out and without a Secret
# Service. The keyring is a throwaway one (a private session bus with gnome-keyring), gone at the end;
# nothing reaches the network that the machine does not already refuse. Identifiers, times and home
# paths are normalised. Takes about four minutes, most of it the one-shot runs waiting.
#
# Differences the fake's README lists as cosmetic are expected; any other is a fault of the fake.
set -euo pipefail
exec python3 "$(dirname "$0")/compare-with-real.py" "$@"
