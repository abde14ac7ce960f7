# Writes one translation source per language from the extracted English texts:
#   cmake -DIN=<extracted.ts> -DOUT_DIR=<dir> -DLANGUAGES=<code,...> -P filltranslations.cmake
# Each message carries its English source text as its translation, so that every
# language's catalogue holds every context, and the files are app_<code>.ts.
string(REPLACE "," ";" LANGUAGES "${LANGUAGES}")
file(READ "${IN}" ts)
set(between "(([ \t\r\n]*<(extra)?comment>[^<]*</(extra)?comment>)*[ \t\r\n]*)")
string(REGEX REPLACE "<source>([^<]*)</source>${between}<translation type=\"unfinished\"></translation>"
       "<source>\\1</source>\\2<translation>\\1</translation>" ts "${ts}")
foreach(code IN LISTS LANGUAGES)
  string(REPLACE " language=\"en\"" " language=\"${code}\"" localized "${ts}")
  file(WRITE "${OUT_DIR}/app_${code}.ts" "${localized}")
endforeach()
