/*
 * Changes environment variables for the lifetime of an object. Each change first saves the value
 * it replaces, or that there was none, and the destructor puts these back.
 */
#include "tests/support/scoped_env.h"

#include <cstdlib>

namespace qor::test {

ScopedEnv::~ScopedEnv()
{
    // Newest first, so the oldest value wins: with A at 1, setting 2 and then 3 saves 1 and 2, and
    // going backwards restores 2, then 1.
    for (auto it = m_saved.rbegin(); it != m_saved.rend(); ++it) {
        if (it->second)
            setenv(it->first.c_str(), it->second->c_str(), 1);
        else
            unsetenv(it->first.c_str());
    }
}

void ScopedEnv::remember(const std::string& name)
{
    const char* old = std::getenv(name.c_str());
    // Copied at once, because a later setenv may invalidate the pointer.
    m_saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
}

ScopedEnv& ScopedEnv::set(const std::string& name, const std::string& value)
{
    remember(name);
    setenv(name.c_str(), value.c_str(), 1);
    return *this;
}

ScopedEnv& ScopedEnv::unset(const std::string& name)
{
    remember(name);
    unsetenv(name.c_str());
    return *this;
}

}  // namespace qor::test
