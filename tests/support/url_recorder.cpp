/*
 * Registers itself with QDesktopServices as the handler for each listed scheme; openUrl then calls
 * the slot "open" by name, which stores the address, until the destructor unregisters the schemes.
 */
#include "tests/support/url_recorder.h"

#include <QDesktopServices>

namespace qor::test {
namespace {

const char* const SCHEMES[] = {"file", "http", "https"};

}  // namespace

UrlOpenRecorder::UrlOpenRecorder()
{
    for (const char* scheme : SCHEMES)
        QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), this, "open");
}

UrlOpenRecorder::~UrlOpenRecorder()
{
    for (const char* scheme : SCHEMES)
        QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
}

void UrlOpenRecorder::open(const QUrl& url)
{
    m_urls.append(url);
}

}  // namespace qor::test
