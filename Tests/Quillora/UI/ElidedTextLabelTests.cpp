/*
 * Checks how the label breaks a text into visible lines at a fixed width: a fitting text, a text
 * cut after two lines and an empty one.
 */
#include "Quillora/UI/ElidedTextLabel.hpp"

#include <gtest/gtest.h>

#include <QFontMetrics>

#include "Tests/Quillora/UI/QtTestApplication.hpp"

namespace quillora::ui {
namespace {

TEST(ElidedTextLabelTests, WrapsOverAtMostItsLinesAndEndsACutTextWithAnEllipsis) {
    ElidedTextLabel label(2);
    label.resize(120, 40);
    label.setText("short");
    EXPECT_EQ(label.visibleLines(), QStringList{"short"});

    const QString sentence = "one two three four five six seven eight nine ten eleven twelve thirteen fourteen";
    label.setText(sentence);
    const QStringList lines = label.visibleLines();
    ASSERT_EQ(lines.size(), 2);
    // In a cut text the first line is a plain prefix of the sentence; the ellipsis marks the last
    // line.
    EXPECT_FALSE(lines[0].endsWith(QChar(0x2026)));
    EXPECT_TRUE(lines[1].endsWith(QChar(0x2026)));
    EXPECT_TRUE(sentence.startsWith(lines[0]));
    EXPECT_EQ(label.heightForWidth(120), 2 * QFontMetrics(label.font()).lineSpacing());

    label.setText("");
    EXPECT_TRUE(label.visibleLines().isEmpty());
}

}  // namespace
}  // namespace quillora::ui
