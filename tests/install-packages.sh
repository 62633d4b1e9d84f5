#!/usr/bin/env bash
# Installs the Debian packages of tests/packages.txt that are missing, for the
# groups named (default: suite). As root it installs them; otherwise it prints
# the one command that would, and carries on: the tests that need them are
# then skipped. A package counts as installed by its status, not by a command
# it ships: localedef can be there without the locales' sources.
#
#   bash tests/install-packages.sh [GROUP...]
set -euo pipefail
list="$(dirname "$0")/packages.txt"
groups=("$@")
[ ${#groups[@]} -gt 0 ] || groups=(suite)

wanted=()
for group in "${groups[@]}"; do
  found=$(sed -n "s/^$group:[[:space:]]*//p" "$list")
  if [ -z "$found" ]; then
    echo "install-packages: no group \"$group\" in $list" >&2
    exit 2
  fi
  read -r -a names <<<"$(tr '\n' ' ' <<<"$found")"
  wanted+=("${names[@]}")
done

missing=()
for package in "${wanted[@]}"; do
  case " ${missing[*]} " in *" $package "*) continue ;; esac
  if [ "$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null)" != "install ok installed" ]; then
    missing+=("$package")
  fi
done
[ ${#missing[@]} -gt 0 ] || exit 0

if [ "$(id -u)" -ne 0 ] || ! command -v apt-get >/dev/null; then
  echo "install-packages: missing; the tests that need them will be skipped. To add them:" >&2
  echo "  sudo apt-get install ${missing[*]}" >&2
  exit 0
fi
echo "== installing ${missing[*]}"
apt-get update
DEBIAN_FRONTEND=noninteractive apt-get install -y "${missing[@]}"
