/*
 * Builds legacy-encoded test input: a sample line is repeated to the wanted size, converted from
 * UTF-8 by ICU, and viewed as raw bytes.
 */
#pragma once
// Text fixtures in legacy encodings, made at run time with ICU from known
// Unicode text, so that no binary fixture files are needed.

#include <unicode/ucnv.h>

#include <span>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace tavrin::test {

// Converts UTF-8 text into the ICU encoding `to`.
inline std::string encodeText(std::string_view utf8, const char* to) {
    UErrorCode err = U_ZERO_ERROR;
    // Four output bytes per UTF-8 byte, plus 16 for short or empty input: "é" is 2 bytes, so it
    // gets 24.
    std::string out(utf8.size() * 4 + 16, '\0');
    int32_t n = ucnv_convert(to, "UTF-8", out.data(), static_cast<int32_t>(out.size()), utf8.data(),
                             static_cast<int32_t>(utf8.size()), &err);
    // Records a failure without ending the test. Characters the target lacks are substituted by
    // ICU without an error, so pick text it can represent.
    EXPECT_TRUE(U_SUCCESS(err)) << u_errorName(err) << " converting to " << to;
    out.resize(static_cast<size_t>(n));
    return out;
}

// The span borrows the characters, so the string behind `s` must outlive it; don't keep one made
// from a temporary.
inline std::span<const uint8_t> bytesOf(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

inline std::string repeatText(std::string_view line, size_t times) {
    std::string s;
    for (size_t i = 0; i < times; ++i) s += line;
    return s;
}

inline constexpr std::string_view kJapaneseLine =
    "2024-05-01 12:00:01 INFO "
    "これは日本語のテキストです。ログの行には時刻とメッセージが含まれます。\n";
inline constexpr std::string_view kSimplifiedChineseLine =
    "2024-05-01 12:00:01 INFO "
    "这是一个中文文本文件，用于测试编码检测功能。日志记录包含时间和消息。\n";
inline constexpr std::string_view kTraditionalChineseLine =
    "2024-05-01 12:00:01 INFO "
    "這是一個繁體中文文字檔案，用於測試編碼偵測功能。日誌記錄包含時間與訊息。\n";
inline constexpr std::string_view kKoreanLine =
    "2024-05-01 12:00:01 INFO 이것은 한국어 텍스트 파일입니다. 로그 기록에는 시간과 메시지가 "
    "포함됩니다.\n";
// The dash and curly apostrophes exist in windows-1252 but not in ISO-8859-1.
inline constexpr std::string_view kFrenchLine =
    "Le garçon a dit « ça va » — c’est l’été à Paris, où Müller boit un café crème.\n";
inline constexpr std::string_view kPortugueseLine =
    "Olá, café, señor, garçon, Müller é ótimo à noite\n";

}  // namespace tavrin::test
