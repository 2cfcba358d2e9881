/*
 * Checks the permission alert in two layers: first the model that turns two granted flags and
 * optional notes into rows, buttons and a footer, then the view that shows them. The view tests
 * put a fake set of services behind the alert, show it, click its buttons and release the answers
 * themselves, which lets them decide when a request is answered, even after the view is gone.
 * Widgets are found by object name, and events are processed after each action before the result
 * is read.
 */
#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>

#include "Quillora/UI/PermissionAlertModel.hpp"
#include "Quillora/UI/PermissionAlertView.hpp"
#include "Tests/Quillora/UI/FakePermissionServices.hpp"
#include "Tests/Quillora/UI/QtTestApplication.hpp"

namespace quillora::ui {
namespace {

using testsupport::FakePermissionServices;

// Shared by the model and view tests, so both are held to the same wording.
const char* footerText = "Quillora needs these permissions to capture audio and insert text into other apps.";

TEST(PermissionAlertModelTests, RowsMarksButtonsAndFooterFollowTheTwoFlags) {
    struct Case {
        bool microphone;
        bool accessibility;
        const char* microphoneSymbol;
        std::optional<std::string> microphoneButton;
        const char* accessibilitySymbol;
        std::optional<std::string> accessibilityButton;
        bool footer;
    };
    // All four combinations of the two flags. A granted row has no button, and the footer stays as
    // long as either permission is missing.
    const std::vector<Case> cases = {
        {true, true, "checkmark.circle.fill", std::nullopt, "checkmark.circle.fill", std::nullopt, false},
        {true, false, "checkmark.circle.fill", std::nullopt, "xmark.circle.fill", "Open Settings", true},
        {false, true, "xmark.circle.fill", "Request", "checkmark.circle.fill", std::nullopt, true},
        {false, false, "xmark.circle.fill", "Request", "xmark.circle.fill", "Open Settings", true},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(testing::Message() << "microphone " << item.microphone << ", accessibility " << item.accessibility);
        const auto content = PermissionAlertModel::content(item.microphone, item.accessibility);
        EXPECT_EQ(content.header, "Permissions Required");
        EXPECT_EQ(content.headerSymbolName, "exclamationmark.triangle.fill");
        ASSERT_EQ(content.rows.size(), 2u);
        EXPECT_EQ(content.rows[0].title, "Microphone Access");
        EXPECT_EQ(content.rows[0].granted, item.microphone);
        EXPECT_EQ(content.rows[0].symbolName, item.microphoneSymbol);
        EXPECT_EQ(content.rows[0].buttonTitle, item.microphoneButton);
        EXPECT_EQ(content.rows[1].title, "Accessibility");
        EXPECT_EQ(content.rows[1].granted, item.accessibility);
        EXPECT_EQ(content.rows[1].symbolName, item.accessibilitySymbol);
        EXPECT_EQ(content.rows[1].buttonTitle, item.accessibilityButton);
        // Both branches need the same type, so the text is wrapped in an optional; an absent
        // footer is nullopt and not an empty string.
        EXPECT_EQ(content.footer, item.footer ? std::optional<std::string>(footerText) : std::nullopt);
    }
}

TEST(PermissionAlertModelTests, NotesShowOnlyWhileTheirPermissionIsMissing) {
    // Both notes are passed in both calls, so the flags alone decide whether a row carries its
    // note.
    auto missing = PermissionAlertModel::content(false, false, "start the server", "turn it on");
    EXPECT_EQ(missing.rows[0].note, "start the server");
    EXPECT_EQ(missing.rows[1].note, "turn it on");
    auto granted = PermissionAlertModel::content(true, true, "start the server", "turn it on");
    EXPECT_EQ(granted.rows[0].note, std::nullopt);
    EXPECT_EQ(granted.rows[1].note, std::nullopt);
}

// The view is built on services_, so services_ is declared first and outlives it.
class PermissionAlertViewTests : public ::testing::Test {
protected:
    // Looks the button up by its object name, the row's title plus " button", and gives null when
    // there is none. Call it again after each change instead of keeping the pointer, since a
    // button goes away once its permission is granted.
    QPushButton* button(const char* row) { return view_->findChild<QPushButton*>(QString(row) + " button"); }
    QLabel* label(const QString& name) { return view_->findChild<QLabel*>(name); }
    // Also frees widgets whose deletion was deferred; without that a lookup could still find a
    // button or note that has been replaced.
    void settle() { testsupport::processEvents(); }

    FakePermissionServices services_;
    std::unique_ptr<PermissionAlertView> view_ = std::make_unique<PermissionAlertView>(services_);
};

TEST_F(PermissionAlertViewTests, ShowingChecksTheRealStateAndBothGrantedLeavesNoButtonsOrFooter) {
    services_.microphone = true;
    services_.accessibility = true;
    // Still false although the services would already say yes: building the view asks nothing, and
    // the state is read when it is shown.
    EXPECT_FALSE(view_->microphoneGranted());
    view_->show();
    settle();
    EXPECT_TRUE(view_->microphoneGranted());
    EXPECT_TRUE(view_->accessibilityGranted());
    EXPECT_EQ(button("Microphone Access"), nullptr);
    EXPECT_EQ(button("Accessibility"), nullptr);
    EXPECT_EQ(label("footer"), nullptr);
    EXPECT_EQ(label("header")->text(), "Permissions Required");
    // The symbol's name is read from a property of the label, so the mark can be checked without
    // comparing pixels.
    EXPECT_EQ(label("Microphone Access mark")->property("symbolName").toString(), "checkmark.circle.fill");
}

TEST_F(PermissionAlertViewTests, OnlyAccessibilityMissingShowsOpenSettingsAndTheFooter) {
    services_.microphone = true;
    view_->show();
    settle();
    EXPECT_EQ(button("Microphone Access"), nullptr);
    ASSERT_NE(button("Accessibility"), nullptr);
    EXPECT_EQ(button("Accessibility")->text(), "Open Settings");
    EXPECT_EQ(label("Accessibility mark")->property("symbolName").toString(), "xmark.circle.fill");
    ASSERT_NE(label("footer"), nullptr);
    EXPECT_EQ(label("footer")->text(), footerText);
}

TEST_F(PermissionAlertViewTests, ARefusedRequestKeepsTheRowRedWithItsButtonAndSaysWhatIsMissing) {
    view_->show();
    settle();
    ASSERT_NE(button("Microphone Access"), nullptr);
    EXPECT_EQ(button("Microphone Access")->text(), "Request");
    // The click only leaves a request waiting in the fake. The answer comes when the test calls
    // answerRequests(), as a real prompt is answered later.
    button("Microphone Access")->click();
    EXPECT_EQ(services_.pendingRequests(), 1u);
    services_.answerRequests(false);
    settle();
    EXPECT_FALSE(view_->microphoneGranted());
    ASSERT_NE(button("Microphone Access"), nullptr);
    ASSERT_NE(label("Microphone Access note"), nullptr);
    EXPECT_EQ(label("Microphone Access note")->text().toStdString(), PermissionAlertModel::microphoneNote);
}

TEST_F(PermissionAlertViewTests, AGrantedRequestTurnsTheRowGreenAndRemovesItsButton) {
    view_->show();
    settle();
    int changes = 0;
    // Connected after the first showing, so the count covers only what the granted request causes.
    QObject::connect(view_.get(), &PermissionAlertView::permissionsChanged, [&] { ++changes; });
    button("Microphone Access")->click();
    services_.answerRequests(true);
    settle();
    EXPECT_TRUE(view_->microphoneGranted());
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(button("Microphone Access"), nullptr);
    EXPECT_EQ(label("Microphone Access mark")->property("symbolName").toString(), "checkmark.circle.fill");
    EXPECT_NE(label("footer"), nullptr) << "accessibility is still missing";
}

TEST_F(PermissionAlertViewTests, AnAnswerAfterTheViewIsGoneIsDropped) {
    view_->show();
    settle();
    button("Microphone Access")->click();
    ASSERT_EQ(services_.pendingRequests(), 1u);
    // Counted after the click and before the view goes, so any check made on behalf of the late
    // answer would show as a difference.
    const int microphoneChecks = services_.microphoneChecks;
    const int accessibilityChecks = services_.accessibilityChecks;
    view_.reset();
    // The answer arrives for a view that no longer exists: it reaches nothing and asks nothing.
    services_.answerRequests(true);
    settle();
    // The fake did deliver its answer and holds no request any more, so the unchanged counts below
    // do not come from an answer still waiting.
    EXPECT_EQ(services_.pendingRequests(), 0u);
    EXPECT_EQ(services_.microphoneChecks, microphoneChecks);
    EXPECT_EQ(services_.accessibilityChecks, accessibilityChecks);
    // A view shown afterwards reads the services' own state, not the dropped answer.
    services_.microphone = false;
    // The dropped answer was a yes and the services now say no, so a granted flag here could only
    // have come from that answer.
    PermissionAlertView next(services_);
    next.show();
    settle();
    EXPECT_FALSE(next.microphoneGranted());
}

TEST_F(PermissionAlertViewTests, OpenSettingsNeitherRechecksNorPromptsAndExplainsWhenNothingOpened) {
    view_->show();
    settle();
    // Taken after the showing has made its own checks, so the later comparison sees only what the
    // button does.
    const int checks = services_.accessibilityChecks;
    services_.accessibility = true;  // granted meanwhile: seen only at the next showing
    button("Accessibility")->click();
    settle();
    EXPECT_EQ(services_.settingsOpened, 1);
    EXPECT_EQ(services_.accessibilityChecks, checks);
    EXPECT_FALSE(view_->accessibilityGranted());
    EXPECT_EQ(label("Accessibility note"), nullptr) << "a settings program was started";

    services_.accessibility = false;
    // The fake's answer is the text to show when no settings program could be started. Left unset,
    // as for the first click, it leads to no note.
    services_.settingsAnswer = "Turn on the accessibility bus.";
    button("Accessibility")->click();
    settle();
    ASSERT_NE(label("Accessibility note"), nullptr);
    EXPECT_EQ(label("Accessibility note")->text(), "Turn on the accessibility bus.");

    // Showing the view again is what makes it read the state anew. The permission is granted by
    // then, so the note from the failed attempt has to go as well.
    view_->hide();
    services_.accessibility = true;
    view_->show();
    settle();
    EXPECT_TRUE(view_->accessibilityGranted());
    EXPECT_EQ(label("Accessibility note"), nullptr);
}

}  // namespace
}  // namespace quillora::ui
