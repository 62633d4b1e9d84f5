# shellcheck shell=bash
# Sourced by the CI scripts. install_missing PACKAGE...: installs those of
# the Debian packages that are not installed, checked as packages: a command
# can be there without its data (localedef without the locales' sources).
install_missing() {
  local package missing=()
  for package in "$@"; do
    if [ "$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null)" != "install ok installed" ]; then
      missing+=("$package")
    fi
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "== installing ${missing[*]}"
    apt-get update
    DEBIAN_FRONTEND=noninteractive apt-get install -y "${missing[@]}"
  fi
}
