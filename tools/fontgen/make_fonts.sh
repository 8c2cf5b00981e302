#!/usr/bin/env bash
# Regenerates the system's five fonts in lib/fonts from the misc-fixed fonts of
# Debian's xfonts-base (apt-get install xfonts-base) and the hand-drawn glyphs in
# tools/fontgen/glyphs. Run from the repository's top folder after a build:
#   tools/fontgen/make_fonts.sh [BUILD_DIR]
set -euo pipefail
build="${1:-build}"
gen="$build/tools/fontgen/pendrix-fontgen"
misc=/usr/share/fonts/X11/misc
ascii=0x20-0x7E
shapes=0x25B6,0x25B9,0x25C3
pkg="Source glyphs: the public-domain misc-fixed fonts of Debian's xfonts-base (apt-get install xfonts-base)."

"$gen" --name lv_font_ark_regular_10 --line-height 10 --base-line 2 --chars $ascii,$shapes \
  --source $misc/6x10.pcf.gz --glyphs tools/fontgen/glyphs/ark_regular_10.txt \
  --note "$pkg" --note "Letters from 6x10; the three triangles are hand-drawn." \
  --out lib/fonts/lv_font_ark_regular_10.cpp
"$gen" --name lv_font_ark_regular_20 --line-height 20 --base-line 4 --chars $ascii,$shapes \
  --source $misc/10x20.pcf.gz \
  --note "$pkg" --note "Every glyph from 10x20." \
  --out lib/fonts/lv_font_ark_regular_20.cpp
"$gen" --name lv_font_ark_numerals_regular_10 --line-height 7 --base-line 0 --chars 0x30-0x3A,0x68,0x6D \
  --source $misc/6x10.pcf.gz --glyphs tools/fontgen/glyphs/ark_numerals_regular_10.txt \
  --note "$pkg" --note "Digits, h and m from 6x10 (7 pixels tall); the colon is hand-drawn." \
  --out lib/fonts/lv_font_ark_numerals_regular_10.cpp
"$gen" --name lv_font_tiny5_8 --line-height 7 --base-line 1 --chars $ascii,0x221E,$shapes \
  --source $misc/5x7.pcf.gz --proportional --glyphs tools/fontgen/glyphs/tiny5_8.txt \
  --note "$pkg" \
  --note "Proportional: glyphs from 5x7 advance by their ink plus one blank column (the" \
  --note "digits share one advance); the lower case, the space and the narrow punctuation" \
  --note "are hand-drawn narrower (tools/fontgen/glyphs/tiny5_8.txt) so that the front" \
  --note "display's texts fit its 72 columns." \
  --out lib/fonts/lv_font_tiny5_8.cpp
"$gen" --name lv_font_tiny_6 --line-height 5 --base-line 1 --chars 0x20-0x7F \
  --source $misc/4x6.pcf.gz --drop-row 1 --glyphs tools/fontgen/glyphs/tiny_6.txt \
  --note "$pkg" \
  --note "From 4x6 made one pixel shorter: the row just above the base line's first" \
  --note "row is removed from every glyph; glyphs that read badly after that, and DEL," \
  --note "are hand-drawn (tools/fontgen/glyphs/tiny_6.txt)." \
  --out lib/fonts/lv_font_tiny_6.cpp
