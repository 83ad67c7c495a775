#pragma once

namespace qor::test {

// In a ThreadSanitizer build, lets the sanitizer see the ordering Qt's queued signals, posted
// events and QThread::wait() give between threads (Qt itself is not instrumented); does
// nothing in any other build. Called once, after the application object exists.
void order_qt_for_thread_sanitizer();

}  // namespace qor::test
