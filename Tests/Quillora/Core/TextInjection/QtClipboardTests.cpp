/*
 * Runs QtClipboard against a live Qt clipboard and checks what comes back: a written item must
 * return with its types and exact bytes, and a new write must replace the old contents. The
 * fixture shares one clipboard object and, where needed, one application per test. The last test
 * covers the opposite state, with no application in the process, where reads give nullopt and
 * writes are harmless no-ops.
 */
#include "Quillora/Core/TextInjection/QtClipboard.hpp"

#include <gtest/gtest.h>

#include <QGuiApplication>

#include <memory>

#include "Tests/Quillora/Core/TextInjection/ClipboardEntries.hpp"
#include "Tests/Support/Qt/QtApplication.hpp"

namespace quillora {
namespace {

using clipboardtest::entry;

// Qt's in-process clipboard of the offscreen platform: the same code path as the desktop's,
// without another program owning the contents.
class QtClipboardTest : public testing::Test {
protected:
    void SetUp() override {
        application_ = testsupport::applicationIfNone<QGuiApplication>();
    }

    // The clipboard object is built with the fixture, before SetUp makes the application, so
    // constructing it must not need Qt. Members are destroyed in reverse order, so it also goes
    // before the application does.
    std::unique_ptr<QGuiApplication> application_;
    QtClipboard clipboard_;
};

TEST_F(QtClipboardTest, ItemRoundTripsEveryTypeAndItsBytes) {
    // The length is given because the first byte is NUL: from the bare literal std::string would
    // stop there and be empty. Three raw bytes and the seven of "payload" make 10.
    const std::string binary("\x00\x01\xFFpayload", 10);
    clipboard_.writeItem(desktop::ClipboardItem{
        {entry("text/plain", "note"), entry("text/html", "<b>note</b>"), entry("application/x-quillora-test", binary)}});
    auto items = clipboard_.readItems();
    ASSERT_TRUE(items.has_value());
    ASSERT_EQ(items->size(), 1u);
    auto& entries = items->front().entries;
    auto find = [&](const std::string& type) -> std::optional<std::string> {
        for (const auto& e : entries) {
            if (e.type == type) return std::string(e.data.begin(), e.data.end());
        }
        return std::nullopt;
    };
    EXPECT_EQ(entries.size(), 3u);
    EXPECT_EQ(find("text/plain"), "note");
    EXPECT_EQ(find("text/html"), "<b>note</b>");
    EXPECT_EQ(find("application/x-quillora-test"), binary);
    EXPECT_EQ(clipboard_.string("text/plain"), "note");
    EXPECT_EQ(clipboard_.string("image/png"), std::nullopt);
}

TEST_F(QtClipboardTest, StringsGoOnUnderTheirTypeAndClearingEmptiesTheClipboard) {
    // The literal is split before the "e" because a hex escape takes every hex digit after it, and
    // "\x9Fe" would be one escape.
    clipboard_.setString("gr\xC3\xBC\xC3\x9F" "e", desktop::Clipboard::plainTextType);
    EXPECT_EQ(clipboard_.string("text/plain"), "gr\xC3\xBC\xC3\x9F" "e");
    clipboard_.setString("{\"a\":1}", "application/json");
    EXPECT_EQ(clipboard_.string("application/json"), "{\"a\":1}");
    EXPECT_EQ(clipboard_.string("text/plain"), std::nullopt);  // the new contents replaced the old

    clipboard_.clearContents();
    auto items = clipboard_.readItems();
    ASSERT_TRUE(items.has_value());
    EXPECT_TRUE(items->empty());
}

TEST(QtClipboardWithoutApplicationTest, CannotBeReadAndWritesDoNothing) {
    if (QCoreApplication::instance() != nullptr) GTEST_SKIP() << "a Qt application exists in this process";
    QtClipboard clipboard;
    EXPECT_EQ(clipboard.readItems(), std::nullopt);
    EXPECT_EQ(clipboard.string("text/plain"), std::nullopt);
    clipboard.setString("text", desktop::Clipboard::plainTextType);
    clipboard.writeItem(desktop::ClipboardItem{{entry("text/plain", "x")}});
    clipboard.clearContents();
}

}  // namespace
}  // namespace quillora
