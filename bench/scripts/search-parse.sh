#!/usr/bin/env bash
# Parsing a search result page of 100 rows: the providers' parsers (one core,
# release build) beside Python's own reading the same page (html.parser for
# the two HTML pages, xml.etree for the feed). Pages are generated in the
# markup of each site; nothing is fetched.
set -euo pipefail
build=${1:-build/release}
here=$(cd "$(dirname "$0")" && pwd)
driver="$build/bench/search"
[ -x "$driver" ] || { echo "search-parse: $driver is not built"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf '%-26s %5s %12s %14s\n' page rows "ours ms" "python ms"
python3 "$here/search_pages.py" "$work" | while read -r name file python_ms; do
  read -r _ rows _ ours_ms < <("$driver" --provider "$name" --parse "$file" --repeat 500 \
                                 --base https://example.org)
  reference="html.parser"
  [ "$name" = eu ] && reference="xml.etree"
  printf '%-26s %5s %12s %14s  (%s)\n' "$(basename "$file")" "$rows" "$ours_ms" "$python_ms" "$reference"
done
