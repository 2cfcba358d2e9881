/*
 * Follows the About box from bundle information to window: AboutModel turns the version values
 * into one line, AboutView shows it among its other labels, and AboutWindow opens, closes and
 * frees itself. Most of the view's labels are looked up by name, so renaming one of those in the
 * view breaks its check here. A closed window is freed a step later, so the window tests run
 * processEvents before they look for the freed object.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPointer>
#include <QTest>

#include "Quillora/UI/AboutModel.hpp"
#include "Quillora/UI/AboutView.hpp"
#include "Quillora/UI/AboutWindow.hpp"
#include "Tests/Quillora/UI/QtTestApplication.hpp"

namespace quillora::ui {
namespace {

using testsupport::child;

TEST(AboutModelTests, VersionLineReadsTextValuesAndFallsBackForMissingOrOtherTypes) {
    struct Case {
        const char* name;
        InformationDictionary info;
        const char* expected;
    };
    // A value counts only if it holds text, and the two keys fall back separately: a version of
    // 2.3 stored as a number gives 0.1.0 while the build text 45 is kept.
    const std::vector<Case> cases = {
        {"both strings", {{"CFBundleShortVersionString", std::string("2.3")}, {"CFBundleVersion", std::string("45")}},
         "Version 2.3 (45)"},
        {"no keys", {}, "Version 0.1.0 (1)"},
        {"version as a number", {{"CFBundleShortVersionString", 2.3}, {"CFBundleVersion", std::string("45")}},
         "Version 0.1.0 (45)"},
        {"build as an integer", {{"CFBundleShortVersionString", std::string("2.3")}, {"CFBundleVersion", std::int64_t{45}}},
         "Version 2.3 (1)"},
        {"build as a flag", {{"CFBundleVersion", true}}, "Version 0.1.0 (1)"},
        {"empty strings are strings", {{"CFBundleShortVersionString", std::string()}, {"CFBundleVersion", std::string()}},
         "Version  ()"},
    };
    for (const auto& item : cases) {
        EXPECT_EQ(AboutModel(item.info).versionLine(), item.expected) << item.name;
    }
}

TEST(AboutModelTests, ThisBuildRecordsItsVersionAndBuildAsText) {
    const auto info = AboutModel::mainBundleInfo();
    // Both keys must be present before the lookup with at below, which would throw on a missing
    // one.
    ASSERT_TRUE(info.count("CFBundleShortVersionString"));
    ASSERT_TRUE(info.count("CFBundleVersion"));
    const AboutModel model(info);
    EXPECT_EQ(model.version(), std::get<std::string>(info.at("CFBundleShortVersionString")));
    EXPECT_FALSE(model.build().empty());
}

TEST(AboutViewTests, ShowsEveryTextAndSaysItIsForLinux) {
    InformationDictionary info{{"CFBundleShortVersionString", std::string("2.3")}, {"CFBundleVersion", std::string("45")}};
    // The braces matter: with parentheses, view(AboutModel(info)) would be read as the declaration
    // of a function.
    AboutView view{AboutModel(info)};
    view.show();
    EXPECT_EQ(view.width(), 300);
    EXPECT_EQ(child<QLabel>(view, "productName")->text(), "Quillora");
    EXPECT_EQ(child<QLabel>(view, "version")->text(), "Version 2.3 (45)");
    EXPECT_EQ(child<QLabel>(view, "summary")->text(), "Privacy-first voice dictation for Linux");
    EXPECT_FALSE(child<QLabel>(view, "symbol")->pixmap().isNull());
    auto* website = child<QLabel>(view, "websiteLink");
    EXPECT_TRUE(website->openExternalLinks());
    EXPECT_TRUE(website->text().contains("href=\"https://quillora.example\""));
    EXPECT_TRUE(child<QLabel>(view, "contactLink")->text().contains("href=\"mailto:hello@quillora.example\""));
    EXPECT_FALSE(child<QLabel>(view, "copyright")->text().isEmpty());
    // The words beside the links.
    QStringList texts;
    for (auto* label : view.findChildren<QLabel*>()) texts << label->text();
    // On the list, contains wants a whole label text; on the joined string below it finds any part
    // of one.
    EXPECT_TRUE(texts.contains("Powered by"));
    EXPECT_TRUE(texts.contains("Contact:"));
    EXPECT_FALSE(texts.join(' ').contains("macOS"));
}

TEST(AboutWindowTests, EachOpenMakesANewTitledWindowThatFreesItselfWhenClosed) {
    AboutWindow* first = AboutWindow::open();
    AboutWindow* second = AboutWindow::open();
    ASSERT_NE(first, second);
    int open = 0;
    // topLevelWidgets can also hold hidden windows and other widgets, so type and visibility are
    // both tested.
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (qobject_cast<AboutWindow*>(widget) != nullptr && widget->isVisible()) ++open;
    }
    EXPECT_EQ(open, 2);
    EXPECT_EQ(first->windowTitle(), "About Quillora");
    EXPECT_TRUE(first->isVisible());
    EXPECT_TRUE(first->testAttribute(Qt::WA_DeleteOnClose));
    const Qt::WindowFlags flags = first->windowFlags();
    EXPECT_TRUE(flags & Qt::WindowCloseButtonHint);
    EXPECT_FALSE(flags & Qt::WindowMinimizeButtonHint);
    EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);
    EXPECT_EQ(first->minimumSize(), first->maximumSize()) << "the window cannot be resized";
    EXPECT_FALSE(flags & Qt::WindowStaysOnTopHint);

    // WA_DeleteOnClose deletes through the event loop, so the object lives on until processEvents
    // runs. The QPointer then turns null by itself, whereas first is left dangling.
    QPointer<AboutWindow> watched(first);
    first->close();
    testsupport::processEvents();
    EXPECT_TRUE(watched.isNull());
    second->close();
    testsupport::processEvents();
}

TEST(AboutWindowTests, EscapeAndControlWCloseIt) {
    const std::pair<Qt::Key, Qt::KeyboardModifiers> keys[] = {{Qt::Key_Escape, Qt::NoModifier},
                                                              {Qt::Key_W, Qt::ControlModifier}};
    for (const auto& [key, modifiers] : keys) {
        QPointer<AboutWindow> window(AboutWindow::open());
        // An ordinary key comes first, to show that the closing below is due to the shortcut and
        // not to just any key.
        QTest::keyClick(window.data(), Qt::Key_A);
        ASSERT_FALSE(window.isNull());
        EXPECT_TRUE(window->isVisible());
        QTest::keyClick(window.data(), key, modifiers);
        testsupport::processEvents();
        EXPECT_TRUE(window.isNull()) << "closed and freed";
    }
}

}  // namespace
}  // namespace quillora::ui
