#pragma once
// The main thread of the Qt application (the thread of the QCoreApplication). Needs a
// running application object.

#include "Quillora/Core/TextInjection/InjectionScheduler.hpp"

namespace quillora {

class QtInjectionScheduler : public InjectionScheduler {
public:
    bool isMainThread() const override;
    void runOnMainThread(const std::function<void()>& work) override;
    void runOnMainThreadAfter(double seconds, std::function<void()> work) override;
    void pause(double seconds) override;
};

}  // namespace quillora
