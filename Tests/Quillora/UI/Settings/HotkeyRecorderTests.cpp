/*
 * Checks how key events become a stored hotkey. The first tests cover the two translations on
 * their own, from keysym to key code and from Qt modifiers to stored bits. The others send made-up
 * key events to a text field while the view model is recording or idle: what reaches the field
 * shows whether the recorder swallowed the event, and the stored setting shows what was recorded.
 * Recording has to be started with pressRecorderButton() before the recorder takes any key.
 */
#include "Quillora/UI/Settings/HotkeyRecorder.hpp"

#include <X11/XF86keysym.h>
#include <X11/keysym.h>
#include <gtest/gtest.h>

#include <QKeyEvent>
#include <QLineEdit>

#include "Quillora/UI/Settings/HotkeySettingsViewModel.hpp"
#include "Tests/Quillora/UI/Settings/SettingsTestSupport.hpp"

namespace quillora {
namespace {

TEST(HotkeyRecorderKeyTests, KeysymsMapToStoredKeyCodesThroughTheHotkeyTable) {
    struct Case {
        unsigned long keysym;
        std::optional<std::uint16_t> keyCode;
    };
    // Several keysyms share one code because the code stands for the key: "!" and "1" are both 18,
    // and ISO_Left_Tab, which X reports for Shift+Tab, is the tab key's 48. ISO_Level3_Shift, the
    // AltGr of many layouts, counts as right Alt, 61. The letter A has code 0, so an unknown key
    // must be an empty optional and not 0.
    const Case cases[] = {
        {XK_k, 40},          {XK_K, 40},           // Shift's capital is the same key
        {XK_a, 0},           {XK_exclam, 18},      {XK_1, 18},         {XK_question, 44},
        {XK_plus, 24},       {XK_ISO_Left_Tab, 48}, {XK_Escape, 53},   {XK_space, 49},
        {XK_Super_R, 54},    {XK_Super_L, 55},     {XK_Shift_L, 56},   {XK_Caps_Lock, 57},
        {XK_Alt_L, 58},      {XK_Control_L, 59},   {XK_Shift_R, 60},   {XK_Alt_R, 61},
        {XK_ISO_Level3_Shift, 61}, {XK_Control_R, 62}, {0x10081000 + 0x1D0 /* XF86Fn */, 63},
        {XK_F18, 79},        {XF86XK_Launch9, 79}, {XK_F1, 122},       {XK_Left, 123},
        {XK_Print, std::nullopt}, {XK_eacute, std::nullopt}, {0, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HotkeyRecorder::storedKeyCode(c.keysym), c.keyCode) << std::hex << c.keysym;
    }
}

TEST(HotkeyRecorderKeyTests, QtModifiersMapToStoredBits) {
    EXPECT_EQ(HotkeyRecorder::modifierFlags(Qt::NoModifier), 0u);
    EXPECT_EQ(HotkeyRecorder::modifierFlags(Qt::ShiftModifier), 0x20000u);
    EXPECT_EQ(HotkeyRecorder::modifierFlags(Qt::ControlModifier), 0x40000u);
    EXPECT_EQ(HotkeyRecorder::modifierFlags(Qt::AltModifier), 0x80000u);
    EXPECT_EQ(HotkeyRecorder::modifierFlags(Qt::MetaModifier), 0x100000u);
    // Bits add up, 0x100000 + 0x20000 = 0x120000, and the keypad modifier contributes none. In
    // decimal this is the 1179648 found in stored hotkeys.
    EXPECT_EQ(HotkeyRecorder::modifierFlags(Qt::MetaModifier | Qt::ShiftModifier | Qt::KeypadModifier), 0x120000u);
}

// Counts the key events that get through to the object it watches.
struct KeyCounter : QObject {
    int seen = 0;
    bool eventFilter(QObject*, QEvent* event) override {
        auto type = event->type();
        if (type == QEvent::KeyPress || type == QEvent::KeyRelease || type == QEvent::ShortcutOverride) ++seen;
        // Lets the event go on to the field, so that counting changes nothing.
        return false;
    }
};

// Key events as the desktop delivers them: Qt's key, modifiers and the X11 keysym.
class HotkeyRecorderTests : public testing::SettingsFixture {
protected:
    HotkeyRecorderTests() {
        field.show();
        field.setFocus();
    }

    /// Sends one key event to the text field; true when it got through to the field.
    bool send(QEvent::Type type, int key, unsigned long keysym, Qt::KeyboardModifiers modifiers = {},
              const QString& text = {}) {
        // The keysym goes in as the native virtual key, where Qt puts it on X11. It tells left
        // from right, which Qt's key cannot: both Alt keys are Key_Alt.
        QKeyEvent event(type, key, modifiers, 0, static_cast<quint32>(keysym), 0, text);
        QCoreApplication::sendEvent(&field, &event);
        // Acceptance alone proves little, as a swallowed event may be accepted too, so the text
        // must also have changed. A key that types nothing therefore gives false either way.
        return event.isAccepted() && field.text() != before;
    }
    bool press(int key, unsigned long keysym, Qt::KeyboardModifiers modifiers = {}, const QString& text = {}) {
        // send() compares with this text, so it has to be taken before each event.
        before = field.text();
        return send(QEvent::KeyPress, key, keysym, modifiers, text);
    }
    void release(int key, unsigned long keysym, Qt::KeyboardModifiers modifiers = {}) {
        before = field.text();
        send(QEvent::KeyRelease, key, keysym, modifiers);
    }

    // Declared before the recorder, which refers to it, and so destroyed after it.
    HotkeySettingsViewModel model{settings};
    HotkeyRecorder recorder{model};
    QLineEdit field;
    QString before;
};

TEST_F(HotkeyRecorderTests, FilterIsInstalledOnlyWhileRecording) {
    EXPECT_FALSE(recorder.isInstalled());
    QSignalSpy changes(&recorder, &HotkeyRecorder::recordingChanged);
    model.pressRecorderButton();
    EXPECT_TRUE(recorder.isInstalled());
    // The same button starts and stops: the second press ends the recording without a key.
    model.pressRecorderButton();
    EXPECT_FALSE(recorder.isInstalled());
    ASSERT_EQ(changes.count(), 2);
    EXPECT_TRUE(changes[0][0].toBool());
    EXPECT_FALSE(changes[1][0].toBool());
}

TEST_F(HotkeyRecorderTests, RecordedCombinationIsSwallowedAndStored) {
    model.pressRecorderButton();
    EXPECT_FALSE(press(Qt::Key_Meta, XK_Super_L, Qt::MetaModifier));
    EXPECT_FALSE(press(Qt::Key_Shift, XK_Shift_L, Qt::MetaModifier | Qt::ShiftModifier));
    // Modifiers pressed first only wait; the first ordinary key completes the combination on its
    // press, with no release needed.
    EXPECT_FALSE(press(Qt::Key_K, XK_K, Qt::MetaModifier | Qt::ShiftModifier, QStringLiteral("K")));
    EXPECT_EQ(field.text(), QString());
    EXPECT_FALSE(model.isRecording());
    EXPECT_FALSE(recorder.isInstalled());
    // 40 is K, and 1179648 is 0x120000, Super and Shift together.
    EXPECT_EQ(stored("hotkeyConfig"), "40:1179648");
    EXPECT_EQ(hotkeyPosts.count(), 1);
}

TEST_F(HotkeyRecorderTests, RightOptionAloneAndFnAlone) {
    model.pressRecorderButton();
    press(Qt::Key_Alt, XK_Alt_R, Qt::AltModifier);
    // A modifier's press may be the start of a combination, so it is stored only when it is
    // released with no other key in between. The hotkey is then the key itself, with 0 as its
    // modifiers.
    EXPECT_TRUE(model.isRecording());
    release(Qt::Key_Alt, XK_Alt_R);
    EXPECT_EQ(stored("hotkeyConfig"), "61:0");

    model.pressRecorderButton();
    press(Qt::Key_unknown, 0x10081000 + 0x1D0);
    release(Qt::Key_unknown, 0x10081000 + 0x1D0);
    // Fn alone is stored as 65535 and not as the 63 that the key table gives for its keysym.
    EXPECT_EQ(stored("hotkeyConfig"), "65535:0");
}

TEST_F(HotkeyRecorderTests, CapsLockReachesTheApplicationWhileRecording) {
    KeyCounter counter;
    field.installEventFilter(&counter);
    model.pressRecorderButton();
    press(Qt::Key_CapsLock, XK_Caps_Lock);
    QKeyEvent shortcut(QEvent::ShortcutOverride, Qt::Key_CapsLock, Qt::NoModifier, 0, XK_Caps_Lock, 0);
    QCoreApplication::sendEvent(&field, &shortcut);
    release(Qt::Key_CapsLock, XK_Caps_Lock);
    // Press, shortcut override and release all got through, and the recording is still open: Caps
    // Lock is neither swallowed nor recorded.
    EXPECT_EQ(counter.seen, 3);
    EXPECT_TRUE(model.isRecording());
    EXPECT_EQ(stored("hotkeyConfig"), "");
}

TEST_F(HotkeyRecorderTests, ShortcutsDoNotFireOnARecordedKey) {
    KeyCounter counter;
    field.installEventFilter(&counter);
    model.pressRecorderButton();
    QKeyEvent shortcut(QEvent::ShortcutOverride, Qt::Key_Escape, Qt::NoModifier, 0, XK_Escape, 0);
    // A new event starts out accepted, so without this the check below would hold even if the
    // recorder did nothing.
    shortcut.ignore();
    QCoreApplication::sendEvent(&field, &shortcut);
    // Accepted: the key goes on as a key press instead of triggering a shortcut.
    EXPECT_TRUE(shortcut.isAccepted());
    EXPECT_EQ(counter.seen, 0);
    // The override alone records nothing.
    EXPECT_TRUE(model.isRecording());
}

TEST_F(HotkeyRecorderTests, UnknownKeyIsSwallowedAndTheRecordingGoesOn) {
    model.pressRecorderButton();
    EXPECT_FALSE(press(Qt::Key_Eacute, XK_eacute, {}, QStringLiteral("é")));
    // A key without a stored code neither ends the recording nor types its letter.
    EXPECT_TRUE(model.isRecording());
    EXPECT_EQ(field.text(), QString());
    EXPECT_EQ(stored("hotkeyConfig"), "");
}

TEST_F(HotkeyRecorderTests, AfterARecordingTypingReachesTheFieldAndChangesNothing) {
    model.pressRecorderButton();
    // The press stores F18 and ends the recording, so the letters that follow are ordinary typing.
    press(Qt::Key_F18, XK_F18);
    release(Qt::Key_F18, XK_F18);
    ASSERT_EQ(stored("hotkeyConfig"), "79:0");
    EXPECT_TRUE(press(Qt::Key_A, XK_a, {}, QStringLiteral("a")));
    EXPECT_TRUE(press(Qt::Key_B, XK_b, {}, QStringLiteral("b")));
    EXPECT_EQ(field.text(), QStringLiteral("ab"));
    EXPECT_EQ(stored("hotkeyConfig"), "79:0");
    EXPECT_EQ(hotkeyPosts.count(), 1);
}

TEST_F(HotkeyRecorderTests, PlainEscapeCancelsAndIsSwallowed) {
    model.pressRecorderButton();
    EXPECT_FALSE(press(Qt::Key_Escape, XK_Escape));
    EXPECT_FALSE(model.isRecording());
    EXPECT_FALSE(recorder.isInstalled());
    // Cancelling announces no hotkey change.
    EXPECT_EQ(hotkeyPosts.count(), 0);
}

TEST_F(HotkeyRecorderTests, RecorderGoneMeansFilterGone) {
    // A pair of its own, because the fixture's recorder is a plain member and cannot be destroyed
    // early. That one is idle here and filters nothing.
    auto model2 = std::make_unique<HotkeySettingsViewModel>(settings);
    auto recorder2 = std::make_unique<HotkeyRecorder>(*model2);
    model2->pressRecorderButton();
    EXPECT_TRUE(recorder2->isInstalled());
    // Destroyed in the middle of a recording: a filter left behind would be called on a dead
    // object at the next key.
    recorder2.reset();
    // Nothing is filtered any more: the key reaches the field.
    EXPECT_TRUE(press(Qt::Key_A, XK_a, {}, QStringLiteral("a")));
    // The model outlives its recorder here, so the recording is ended on the model directly.
    model2->endRecording();
}

}  // namespace
}  // namespace quillora
