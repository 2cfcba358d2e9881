#pragma once
// The content of the About window: symbol, name, version and build, what the program is,
// the maker's site and contact address, and the copyright line.

#include <QWidget>

#include "Quillora/UI/AboutModel.hpp"

namespace quillora::ui {

class AboutView : public QWidget {
    Q_OBJECT

public:
    static constexpr int contentWidth = 300;

    explicit AboutView(QWidget* parent = nullptr);
    explicit AboutView(const AboutModel& model, QWidget* parent = nullptr);

    const AboutModel& model() const { return model_; }

private:
    AboutModel model_;
};

}  // namespace quillora::ui
