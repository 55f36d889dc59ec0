#pragma once
// The text layer's query helpers and regular expressions under the names the
// search and filter engines use.

#include "text/DecodeLineBytes.h"
#include "text/Regex.h"
#include "text/SearchQuery.h"

namespace tavrin::search {

using text::ByteRange;
using text::ByteString;
using text::DecodedLine;
using text::decodeLineBytes;
using text::isAscii;
using text::isValidUtf8;
using text::isWordScalar;
using text::Regex;
using text::RegexMatcher;
using text::RegexOptions;
using text::RegexStop;
using text::validSequenceLength;

namespace SearchEngine {
using text::literalAlternatives;
using text::patternNamesLineBreak;
using text::requiredLiteral;
using text::unescape;
}  // namespace SearchEngine

}  // namespace tavrin::search
