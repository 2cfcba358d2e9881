/*
 * Runs the real overlay against an AppState and a pointer position that the tests control, and
 * checks the panel, view, indicator and meter that result. Showing builds a panel beside the
 * pointer, later changes to the AppState reach its view, and hiding frees it, so references taken
 * through window() are good only until hide(). Many checks read the widgets straight after a state
 * change, while those about wrapping or height process events first so that the layout can settle.
 */
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QFontMetrics>
#include <QPointer>
#include <QScreen>
#include <QTest>

#include "Quillora/UI/ElidedTextLabel.hpp"
#include "Quillora/UI/Overlay/AudioLevelMeter.hpp"
#include "Quillora/UI/Overlay/DictationOverlayPanel.hpp"
#include "Quillora/UI/Overlay/DictationOverlayView.hpp"
#include "Quillora/UI/Overlay/DictationOverlayWindow.hpp"
#include "Quillora/UI/Overlay/StatusIndicator.hpp"
#include "Tests/Quillora/UI/QtTestApplication.hpp"
#include "Tests/Quillora/UI/ShownText.hpp"

namespace quillora::ui {
namespace {

using testsupport::shown;

// The order of the members matters: overlay_ is built from appState_ and a callback that reads
// pointer_, so it is declared last, which also destroys it before the two things it uses.
class DictationOverlayWindowTests : public ::testing::Test {
protected:
    // Uses the available geometry, which leaves out desktop panels and docks, because the overlay
    // is expected to stay inside that area.
    Rect screen() const {
        const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
        return {area.x(), area.y(), area.width(), area.height()};
    }
    // Dereferences window(), which is null while nothing is shown, so call this only between
    // show() and hide().
    QRect panelGeometry() const { return overlay_.window()->geometry(); }

    AppState appState_;
    Point pointer_{100, 200};
    // The callback captures the fixture and not a copy of the point, so a test moves the pointer
    // for the next show() by assigning pointer_.
    DictationOverlayWindow overlay_{appState_, [this] { return pointer_; }};
};

TEST_F(DictationOverlayWindowTests, MakesNoPanelUntilShown) { EXPECT_EQ(overlay_.window(), nullptr); }

TEST_F(DictationOverlayWindowTests, ShowPlacesAFloatingPanelThatTakesNoFocusNextToThePointer) {
    overlay_.show();
    DictationOverlayPanel* panel = overlay_.window();
    ASSERT_NE(panel, nullptr);
    EXPECT_TRUE(panel->isVisible());
    // From the pointer at (100, 200): left is 100 + 20 = 120, and top is 200 + 60 - 90 = 170,
    // which puts the bottom edge 60 below the pointer.
    EXPECT_EQ(panelGeometry(), QRect(120, 170, 280, 90));
    const Qt::WindowFlags flags = panel->windowFlags();
    EXPECT_TRUE(flags.testFlag(Qt::FramelessWindowHint));
    EXPECT_TRUE(flags.testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_TRUE(flags.testFlag(Qt::WindowDoesNotAcceptFocus));
    EXPECT_EQ(panel->windowType(), Qt::Tool);
    EXPECT_TRUE(panel->testAttribute(Qt::WA_ShowWithoutActivating));
    EXPECT_TRUE(panel->testAttribute(Qt::WA_TranslucentBackground));
    EXPECT_FALSE(panel->isActiveWindow());
    // The view is 20 pixels narrower than the 280 pixel window; the difference is the margin
    // around the card.
    EXPECT_EQ(panel->view().width(), 260);
}

TEST_F(DictationOverlayWindowTests, ShowWhileShownChangesNothing) {
    overlay_.show();
    DictationOverlayPanel* first = overlay_.window();
    const QRect where = panelGeometry();
    // The pointer moves between the two calls, so a second show() that placed the panel again
    // would be caught by the geometry check.
    pointer_ = {300, 300};
    overlay_.show();
    EXPECT_EQ(overlay_.window(), first);
    EXPECT_EQ(panelGeometry(), where) << "not moved to the new pointer position";
}

TEST_F(DictationOverlayWindowTests, HideClosesOnceAndAHiddenOverlayIgnoresHide) {
    overlay_.hide();  // nothing shown: nothing happens
    overlay_.show();
    // QPointer turns null when its object is destroyed. No events are processed before it is
    // checked, so hide() has to free the panel at once; a deletion deferred to the event loop
    // would fail here.
    QPointer<DictationOverlayPanel> panel(overlay_.window());
    overlay_.hide();
    EXPECT_EQ(overlay_.window(), nullptr);
    EXPECT_TRUE(panel.isNull()) << "the panel is freed";
    overlay_.hide();
    EXPECT_EQ(overlay_.window(), nullptr);
}

TEST_F(DictationOverlayWindowTests, ShowAfterHideBuildsAFreshPanelAtTheNewPointer) {
    // The status is set before any panel exists, so a new view has to read the current state when
    // it is built instead of waiting for the next change.
    appState_.setDictationStatus(DictationStatus::listening());
    overlay_.show();
    overlay_.hide();
    pointer_ = {400, 300};
    overlay_.show();
    ASSERT_NE(overlay_.window(), nullptr);
    EXPECT_EQ(panelGeometry().topLeft(), QPoint(420, 270));
    EXPECT_TRUE(overlay_.window()->view().isAnimating()) << "a fresh view starts its ripple on appearing";
}

TEST_F(DictationOverlayWindowTests, APanelNearTheScreenEdgeIsKeptOnTheScreen) {
    const Rect area = screen();
    // Five pixels from the corner there is no room for 280 by 90, so the panel ends flush with
    // both edges. These edges are x + width and y + height, unlike QRect::right() and bottom(),
    // which are one less.
    pointer_ = {area.right() - 5, area.bottom() - 5};
    overlay_.show();
    EXPECT_EQ(panelGeometry(), QRect(area.right() - 280, area.bottom() - 90, 280, 90));
    overlay_.hide();
    pointer_ = {-500, -500};  // on no screen: the primary screen holds it
    overlay_.show();
    EXPECT_EQ(panelGeometry().topLeft(), QPoint(area.x, area.y));
}

TEST_F(DictationOverlayWindowTests, TheViewFollowsTheStatus) {
    overlay_.show();
    DictationOverlayView& view = overlay_.window()->view();
    struct Step {
        DictationStatus status;
        const char* text;
        bool meter;
        bool ripple;
        bool warning = false;
    };
    // Each step starts from the state the one before it left, so the order is part of the test:
    // listening after the error shows that the warning sign is taken away again, and the last idle
    // that a ripple stops.
    const std::vector<Step> steps = {
        {DictationStatus::idle(), "Ready", false, false},
        {DictationStatus::listening(), "Listening...", true, true},
        {DictationStatus::processing(), "Processing...", false, false},
        {DictationStatus::error("Transcription failed: no audio"), "Transcription failed: no audio", false, false,
         true},
        {DictationStatus::listening(), "Listening...", true, true},
        {DictationStatus::idle(), "Ready", false, false},
    };
    for (const auto& step : steps) {
        // No events are processed between this and the checks, so the view has to update within
        // the call.
        appState_.setDictationStatus(step.status);
        SCOPED_TRACE(step.text);
        EXPECT_EQ(view.statusText().text(), step.text);
        EXPECT_EQ(shown(&view.meter()), step.meter);
        EXPECT_EQ(view.isAnimating(), step.ripple);
        EXPECT_EQ(view.indicator().showsWarning(), step.warning) << "an error shows a warning sign";
        // While the ripple runs, scale and opacity depend on the moment they are read, so exact
        // values are checked only at rest.
        if (!step.ripple) {
            EXPECT_EQ(view.indicator().ringScale(), 1.0) << "the ring stands still at the dot's size";
            EXPECT_EQ(view.indicator().ringOpacity(), 1.0);
        }
    }
}

// An error's text comes from the engine or the capture: it reads as written, never as markup.
TEST_F(DictationOverlayWindowTests, AnErrorReadsAsWritten) {
    overlay_.show();
    ElidedTextLabel& status = overlay_.window()->view().statusText();
    appState_.setDictationStatus(DictationStatus::error(uitext::markupLikeText().toStdString()));
    testsupport::processEvents();
    EXPECT_EQ(status.text(), uitext::markupLikeText());
    // The tags themselves must be among the drawn characters. The lines are joined so that the
    // check does not depend on which line they land on.
    EXPECT_TRUE(status.visibleLines().join(' ').contains(QStringLiteral("<b>model</b>")));
}

// An error message wraps over a few lines and is shown whole when it fits in them; one of
// several hundred characters is cut with an ellipsis instead of making the card ever taller.
TEST_F(DictationOverlayWindowTests, ALongErrorIsCutInsteadOfGrowingTheCard) {
    overlay_.show();
    DictationOverlayView& view = overlay_.window()->view();
    ElidedTextLabel& status = view.statusText();
    const int lineSpacing = QFontMetrics(status.font()).lineSpacing();
    appState_.setDictationStatus(DictationStatus::error("Transcription failed: x"));
    testsupport::processEvents();
    // The card's height with a message that takes one line is the base for the height limit below.
    const int oneLine = panelGeometry().height();

    // Starts at 22 characters and grows by 40 a turn, so it stops at 622, the first length of at
    // least 600. It ends in a space, which the label's text has to keep too.
    std::string hundreds = "Transcription failed: ";
    while (hundreds.size() < 600) hundreds += "the engine reported a failure in detail ";
    struct Case {
        std::string message;
        bool cut;
    };
    const Case cases[] = {
        {"Transcription failed: no audio", false},
        {"Microphone capture failed: the input device went away while recording", false},
        {hundreds, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        appState_.setDictationStatus(DictationStatus::error(c.message));
        // The new text changes the wrapping and the card's height through the layout, so events
        // have to run before the lines or the geometry are read.
        testsupport::processEvents();
        EXPECT_EQ(status.text().toStdString(), c.message) << "the message is kept whole";
        const QStringList lines = status.visibleLines();
        ASSERT_FALSE(lines.isEmpty());
        EXPECT_LE(lines.size(), DictationOverlayView::maximumStatusLines);
        EXPECT_TRUE(lines[0].startsWith(QString::fromStdString(c.message.substr(0, 12))));
        EXPECT_EQ(lines.back().endsWith(QChar(0x2026)), c.cut);
        if (!c.cut) {
            // Wrapping may drop only the space at each break, so joining the lines with single
            // spaces has to give back the whole message.
            EXPECT_EQ(lines.join(QLatin1Char(' ')).toStdString(), c.message);
        }
        // Every line after the first may add one line spacing at most, which gives
        // maximumStatusLines - 1 of them above the one-line height.
        EXPECT_LE(panelGeometry().height(), oneLine + (DictationOverlayView::maximumStatusLines - 1) * lineSpacing);
    }
    // Past the limit the card's height no longer depends on the message's length.
    const int cut = panelGeometry().height();
    // Three times the text, 1866 characters, has to give the same height as 622.
    appState_.setDictationStatus(DictationStatus::error(hundreds + hundreds + hundreds));
    testsupport::processEvents();
    EXPECT_EQ(panelGeometry().height(), cut);
}

// Without a compositor the window is cut to the card's rounded shape (nothing around it to
// show as black) and the card is solid; with one, the whole window stays, transparent
// around the card. The card's shape follows its height.
TEST_F(DictationOverlayWindowTests, WithoutACompositorTheWindowHasTheCardsShape) {
    overlay_.show();
    DictationOverlayPanel& panel = *overlay_.window();
    EXPECT_EQ(panel.isShapedToCard(), !DictationOverlayPanel::compositorRunning());
    // The shape is forced on here so that the mask checks run the same way with or without a
    // compositor.
    panel.setShapedToCard(true);
    const QRect card = panel.view().geometry();
    QRegion mask = panel.mask();
    ASSERT_FALSE(mask.isEmpty());
    EXPECT_TRUE(mask.contains(card.center()));
    // One pixel below the top edge is inside at the middle, where the edge is straight, while the
    // corner points checked below fall outside the curve.
    EXPECT_TRUE(mask.contains(QPoint(card.center().x(), card.top() + 1)));
    EXPECT_FALSE(mask.contains(QPoint(0, 0))) << "the shadow margin is cut away";
    EXPECT_FALSE(mask.contains(card.topLeft())) << "the card's corners are round";
    EXPECT_FALSE(mask.contains(card.bottomRight()));

    appState_.setLastTranscription(std::string(300, 'w') + " words that make the card taller");
    testsupport::processEvents();
    const QRect taller = panel.view().geometry();
    ASSERT_GT(taller.height(), card.height());
    // The mask has to be made again when the card is resized; one kept from the smaller card would
    // not follow the new bottom edge.
    EXPECT_TRUE(panel.mask().contains(QPoint(taller.center().x(), taller.bottom() - 2)));

    panel.setShapedToCard(false);
    EXPECT_TRUE(panel.mask().isEmpty());
}

TEST_F(DictationOverlayWindowTests, DotColoursDifferByStatus) {
    overlay_.show();
    StatusIndicator& indicator = overlay_.window()->view().indicator();
    std::vector<QColor> colours;
    for (const auto& status : {DictationStatus::idle(), DictationStatus::listening(), DictationStatus::processing(),
                               DictationStatus::error("x")}) {
        appState_.setDictationStatus(status);
        colours.push_back(indicator.color());
    }
    // Starting b at a + 1 compares each pair once: four colours make six comparisons.
    for (size_t a = 0; a < colours.size(); ++a) {
        for (size_t b = a + 1; b < colours.size(); ++b) EXPECT_NE(colours[a], colours[b]) << a << " " << b;
    }
    // The listening dot is red, the processing dot orange: red dominates both, green only the latter's.
    EXPECT_GT(colours[1].red(), colours[1].green() * 2);
    EXPECT_GT(colours[2].green(), colours[1].green());
}

TEST_F(DictationOverlayWindowTests, TheRippleGrowsAndFadesWhileListening) {
    appState_.setDictationStatus(DictationStatus::listening());
    overlay_.show();
    StatusIndicator& indicator = overlay_.window()->view().indicator();
    ASSERT_TRUE(indicator.isAnimating());
    // Let the animation run until the ring has visibly grown.
    EXPECT_TRUE(QTest::qWaitFor([&] { return indicator.ringScale() > 1.1; }, 5000));
    // The ring goes from scale 1 to 1.5 while its opacity falls in a straight line from 1 to 0: at
    // 1.25 the opacity is 1 - 0.25 / 0.5 = 0.5.
    EXPECT_LE(indicator.ringScale(), 1.5);
    EXPECT_LT(indicator.ringOpacity(), 1.0);
    EXPECT_NEAR(indicator.ringOpacity(), 1.0 - (indicator.ringScale() - 1.0) / 0.5, 1e-9);
    appState_.setDictationStatus(DictationStatus::processing());
    EXPECT_FALSE(indicator.isAnimating());
    EXPECT_EQ(indicator.ringScale(), 1.0) << "leaving listening stops the ripple at once";
}

TEST_F(DictationOverlayWindowTests, TheMeterStartsAtTheLastLevelAndSlidesToEachNewOne) {
    // Right after launch the level is 0 dB: a full bar until the first buffer arrives.
    appState_.setDictationStatus(DictationStatus::listening());
    overlay_.show();
    AudioLevelMeter& meter = overlay_.window()->view().meter();
    // The target and the drawn value agree as soon as the panel appears, so the first level is not
    // slid to from an empty bar.
    EXPECT_DOUBLE_EQ(meter.fraction(), 1.0);
    EXPECT_DOUBLE_EQ(meter.displayedFraction(), 1.0);
    appState_.setAudioLevel(-30.0f);
    // The target changes at once and only the drawn value slides. The exact comparison in the wait
    // below needs the slide to end on the target itself, not just near it.
    EXPECT_DOUBLE_EQ(meter.fraction(), 0.5);
    EXPECT_TRUE(QTest::qWaitFor([&] { return meter.displayedFraction() == 0.5; }, 5000));
    appState_.setAudioLevel(-std::numeric_limits<float>::infinity());
    EXPECT_DOUBLE_EQ(meter.fraction(), 0.0);
}

TEST_F(DictationOverlayWindowTests, TheLastTranscriptionHasARowOfAtMostTwoLines) {
    overlay_.show();
    DictationOverlayView& view = overlay_.window()->view();
    EXPECT_FALSE(shown(&view.transcription())) << "empty: no row at all";
    appState_.setLastTranscription(
        "This is the text of the previous dictation, long enough that it cannot possibly fit on two lines of "
        "a small overlay panel and so must end in an ellipsis");
    testsupport::processEvents();
    EXPECT_TRUE(shown(&view.transcription()));
    const QStringList lines = view.transcription().visibleLines();
    // Exactly two lines, not at most two: the text is too long for them, so a single elided line
    // would be wrong as well.
    ASSERT_EQ(lines.size(), 2);
    EXPECT_TRUE(lines[1].endsWith(QChar(0x2026)));
    EXPECT_TRUE(view.transcription().font().italic());
}

TEST_F(DictationOverlayWindowTests, TheBottomEdgeStaysWhenTheCardGrows) {
    appState_.setDictationStatus(DictationStatus::listening());
    overlay_.show();
    // The card has to grow upwards: its top moves while this edge stays 60 below where the pointer
    // was.
    const int bottom = panelGeometry().bottom();
    appState_.setLastTranscription("A previous dictation that takes two lines in the overlay's caption font, surely.");
    testsupport::processEvents();
    EXPECT_EQ(panelGeometry().bottom(), bottom);
    EXPECT_GE(panelGeometry().height(), 90);
    EXPECT_EQ(panelGeometry().width(), 280);
}

TEST_F(DictationOverlayWindowTests, ThePanelCanBeDraggedByItsBody) {
    overlay_.show();
    DictationOverlayPanel* panel = overlay_.window();
    const QPoint start = panelGeometry().topLeft();
    const QPoint grab(40, 40);
    QTest::mousePress(panel, Qt::LeftButton, Qt::NoModifier, grab);
    // Built by hand to state exactly what a drag looks like: no button changed during the move,
    // but the left one is held. The global position is worked out before the panel moves.
    QMouseEvent move(QEvent::MouseMove, QPointF(grab + QPoint(30, 15)), QPointF(panel->mapToGlobal(grab + QPoint(30, 15))),
                     Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(panel, &move);
    QTest::mouseRelease(panel, Qt::LeftButton, Qt::NoModifier, grab + QPoint(30, 15));
    // The panel moves by the pointer's own distance, (30, 15), so the grabbed point stays under
    // the pointer instead of the corner jumping to it.
    EXPECT_EQ(panelGeometry().topLeft(), start + QPoint(30, 15));
}

}  // namespace
}  // namespace quillora::ui
