#include "Quillora/App/NotificationCenter.hpp"

namespace quillora {

NotificationCenter& NotificationCenter::shared() {
    static NotificationCenter* center = new NotificationCenter();  // lives for the process
    return *center;
}

}  // namespace quillora
