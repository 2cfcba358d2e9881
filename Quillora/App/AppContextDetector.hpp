#pragma once
// A place for detecting what kind of application the user dictates into. It detects
// nothing yet: the dictation controller holds one, and nothing reads it.

namespace quillora {

struct AppContextDetector {};

}  // namespace quillora
