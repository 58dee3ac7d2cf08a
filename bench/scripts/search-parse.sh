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
# "ours ms" is the mean CPU time of 500 parses, "best of 50" the fastest
# batch of 50 of them; Python's figure is the best of 5 repeats of 50 runs.
printf '%-26s %5s %12s %12s %14s\n' page rows "ours ms" "best of 50" "python ms"
python3 "$here/search_pages.py" "$work" | while read -r name file python_ms; do
  read -r _ rows _ ours_ms _ ours_best < <("$driver" --provider "$name" --parse "$file" --repeat 500 \
                                             --base https://example.org)
  reference="html.parser"
  [ "$name" = eu ] && reference="xml.etree"
  printf '%-26s %5s %12s %12s %14s  (%s)\n' "$(basename "$file")" "$rows" "$ours_ms" "$ours_best" \
    "$python_ms" "$reference"
done
