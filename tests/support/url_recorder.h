#pragma once

#include <QList>
#include <QObject>
#include <QUrl>

namespace qor::test {

// Takes over QDesktopServices::openUrl for "file", "http" and "https" addresses while it lives:
// each address is recorded and nothing is started. openUrl answers true for them.
class UrlOpenRecorder : public QObject {
    Q_OBJECT
public:
    UrlOpenRecorder();
    ~UrlOpenRecorder() override;

    QList<QUrl> urls() const { return m_urls; }
    void clear() { m_urls.clear(); }

public slots:
    void open(const QUrl& url);

private:
    QList<QUrl> m_urls;
};

}  // namespace qor::test
