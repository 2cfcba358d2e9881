#pragma once
// Replacing a range of an element's text where the service offers only separate insert and
// delete calls: the text goes in after the range first and the range is deleted afterwards,
// so that a refused insertion leaves the user's text as it was. The outcome tells apart a
// write that certainly changed nothing (which the caller may try another way) from one that
// may have put the text in (which must not be followed by a second insertion).

#include <string>

#include "Platform/Desktop/Accessibility.hpp"

namespace desktop {

/// The outcome of one call to the program that owns the text.
enum class EditCall {
    done,
    refused,   // the program answered that it did nothing
    noAnswer,  // the call failed without an answer (a bus error, a time-out): it may have been carried out
};

/// The two calls, on one element. Offsets count as the program that owns the text counts
/// (TextCounting.hpp).
class RangeEditor {
public:
    virtual ~RangeEditor() = default;
    virtual EditCall insert(int offset, const std::string& text) = 0;
    virtual EditCall erase(int start, int end) = 0;
};

/// Replaces characters [start, end) with `text` (inserts at `start` when the range is empty):
/// success; failure when the insertion was refused (nothing changed); unconfirmed when it got
/// no answer; selectionKept when the text went in but the range could not be deleted.
AccessibilityStatus replaceRange(RangeEditor& editor, int start, int end, const std::string& text);

}  // namespace desktop
