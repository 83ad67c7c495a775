/*
 * Builds the start-up window and keeps it in step with the worker that does the starting. The
 * constructor lays out one row for each entry of STEP_TITLES, so a step's index in the worker is
 * also its index in m_rows. run_init() creates the worker and connects its signals before starting
 * it, then waits in a local event loop where those signals arrive as queued calls on the GUI
 * thread. The step slots repaint a row through paint_row(), and the ones that end a step also move
 * the band through advance(). The destructor waits for the worker's thread.
 */
#include "qor/ui/startup/splash_screen.h"

#include <optional>

#include <QEventLoop>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QStyle>
#include <QVBoxLayout>

#include "qor/core/settings/config.h"
#include "qor/ui/theme/assets.h"
#include "qor/ui/theme/styles.h"
#include "qor/ui/widgets/dither_band.h"
#include "qor/ui/widgets/swatch.h"

namespace qor::ui {
namespace {

// A one-line label that shows as much of its text as the row leaves it, cut in the middle,
// so that a long path or error never pushes the row out of the fixed-size window. text()
// stays the whole text.
class DetailLabel : public QLabel {
public:
    using QLabel::QLabel;

    // The label's own minimum width would be that of its whole text. Zero lets the layout squeeze
    // it as far as the row needs, while the height still follows the font.
    QSize minimumSizeHint() const override { return {0, QLabel::minimumSizeHint().height()}; }

protected:
    void paintEvent(QPaintEvent*) override
    {
        // QLabel's own painting is not called, since it would draw the uncut text. The text is
        // shortened again at each paint, so it fits whatever width the label has at that moment.
        QPainter painter(this);
        const QRect area = contentsRect();
        const QString shown = fontMetrics().elidedText(text(), Qt::ElideMiddle, area.width());
        style()->drawItemText(&painter, area, static_cast<int>(alignment()), palette(), isEnabled(), shown,
                              foregroundRole());
    }
};

QString plain_tooltip(const QString& text)
{
    // Qt guesses from a tooltip's content whether it is rich text. The paragraph tag settles that,
    // and escaping makes markup in the detail show as typed: a<b is passed on as a&lt;b. An empty
    // detail gives an empty string, which means no tooltip.
    return text.isEmpty() ? QString()
                          : QStringLiteral("<p style='white-space:pre-wrap'>") + text.toHtmlEscaped() +
                                QStringLiteral("</p>");
}

struct StateLook {
    const char* swatch_token;
    bool filled;
    const char* title_token;
    const char* title_role;
};

StateLook look_of(StepState state)
{
    // The switch has no default, so a compiler can warn when a new state is not handled. The
    // return after it covers a value outside the enumeration and gives the pending look.
    switch (state) {
    case StepState::Pending: return {"rule", false, "ink_3", "body"};
    case StepState::Active: return {"brand", true, "ink", "strong"};
    case StepState::Done: return {"ink", true, "ink_2", "body"};
    case StepState::Failed: return {"danger", true, "danger", "body"};
    }
    return {"rule", false, "ink_3", "body"};
}

QString color_rule(const char* property, const char* token)
{
    // For "color" and "ink_3" in the dark theme this gives "color: #ABABA9;". The value is fixed
    // when the text is built, and a token the palette lacks throws std::out_of_range.
    return QString::fromLatin1(property) + QStringLiteral(": ") + tokens().at(QString::fromLatin1(token)) +
           QStringLiteral(";");
}

}  // namespace

SplashScreen::SplashScreen(QWidget* parent) : QDialog(parent)
{
    setWindowTitle(QStringLiteral("Qorvane"));
    setFixedSize(520, 520);
    setWindowFlags(Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    build_ui();
}

SplashScreen::~SplashScreen()
{
    // The worker is a child: it must have ended before it is destroyed with the window.
    if (m_worker) {
        // release() has to come first, because wait() blocks the GUI thread with no time limit
        // until the worker's run has ended.
        m_worker->release();
        m_worker->wait();
    }
}

void SplashScreen::build_ui()
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(36, 32, 36, 26);
    layout->setSpacing(0);

    auto* header = new QHBoxLayout;
    header->setSpacing(10);
    m_icon_label = new QLabel(this);
    const QImage icon(QString::fromStdString((assets_dir() / "QOR_Icon.png").string()));
    if (!icon.isNull()) {
        // The picture is scaled to device pixels and then marked with the ratio, so it stays 26
        // logical pixels and sharp: at a ratio of 1.5 it is 39 pixels wide. A ratio of zero would
        // give an empty picture, so it counts as 1. When the image cannot be read, the label stays
        // empty.
        double ratio = devicePixelRatioF();
        if (ratio == 0.0)
            ratio = 1.0;
        const int side = static_cast<int>(26 * ratio);
        QPixmap pixmap = QPixmap::fromImage(icon.scaled(side, side, Qt::KeepAspectRatio, Qt::SmoothTransformation));
        pixmap.setDevicePixelRatio(ratio);
        m_icon_label->setPixmap(pixmap);
    }
    header->addWidget(m_icon_label);
    auto* name = new QLabel(QStringLiteral("Qorvane"), this);
    name->setFont(qor::ui::font(QStringLiteral("heading")));
    header->addWidget(name);
    header->addStretch(1);
    layout->addLayout(header);

    layout->addSpacing(30);
    auto* headline = new QLabel(QStringLiteral("One material library\nfor every app."), this);
    headline->setTextFormat(Qt::PlainText);
    QFont display = qor::ui::font(QStringLiteral("display"));
    // Replaces the 26 px of the "display" role. Its letter spacing is a percentage and so grows
    // with the new size.
    display.setPixelSize(34);
    headline->setFont(display);
    layout->addWidget(headline);

    layout->addSpacing(26);
    auto* rule = new QWidget(this);
    rule->setObjectName(QStringLiteral("ruleStrong"));
    // A plain QWidget paints nothing itself, so the style is asked to draw the background. The
    // application stylesheet's ruleStrong entry is for QFrame only, which is why height and colour
    // are set here.
    rule->setAttribute(Qt::WA_StyledBackground, true);
    rule->setFixedHeight(1);
    rule->setStyleSheet(color_rule("background", "rule_strong"));
    layout->addWidget(rule);

    layout->addSpacing(10);
    for (const char* title : STEP_TITLES) {
        auto* row = new QHBoxLayout;
        row->setContentsMargins(0, 3, 0, 3);
        row->setSpacing(10);
        auto* swatch = new Swatch(QStringLiteral("rule"), 7, false, this);
        auto* title_label = new QLabel(QString::fromLatin1(title), this);
        // Details carry paths and error texts: shown as they are, cut to the row.
        auto* detail_label = new DetailLabel(this);
        detail_label->setTextFormat(Qt::PlainText);
        detail_label->setFont(qor::ui::font(QStringLiteral("small")));
        detail_label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        row->addWidget(swatch, 0, Qt::AlignVCenter);
        row->addWidget(title_label, 1);
        row->addWidget(detail_label);
        layout->addLayout(row);
        m_rows.push_back({swatch, title_label, detail_label});
        // The row must already be in m_rows, as paint_row() ignores an index outside it.
        paint_row(static_cast<int>(m_rows.size()) - 1, StepState::Pending);
    }

    layout->addStretch(1);
    m_status_label = new QLabel(this);
    m_status_label->setObjectName(QStringLiteral("statusLabel"));
    m_status_label->setTextFormat(Qt::PlainText);
    layout->addWidget(m_status_label);

    layout->addSpacing(10);
    m_band = new DitherBand(72, 4, this);
    m_band->setFixedHeight(26);
    layout->addWidget(m_band);

    layout->addSpacing(12);
    m_footer = new QLabel(QStringLiteral("Version ") + QString::fromLatin1(core::VERSION) +
                              QStringLiteral("  \u00b7  \u00a9 the Qorvane developers"),
                          this);
    m_footer->setObjectName(QStringLiteral("copyright"));
    m_footer->setTextFormat(Qt::PlainText);
    m_footer->setFont(qor::ui::font(QStringLiteral("small")));
    layout->addWidget(m_footer);
}

void SplashScreen::paintEvent(QPaintEvent* event)
{
    QDialog::paintEvent(event);
    QPainter painter(this);
    painter.setPen(QPen(color(QStringLiteral("rule_strong")), 1));
    painter.setBrush(Qt::NoBrush);
    // A one-pixel pen draws the right and bottom edges one pixel beyond the rectangle's size, so
    // it is shrunk by one to keep the whole border inside the window.
    painter.drawRect(rect().adjusted(0, 0, -1, -1));
    painter.end();
}

void SplashScreen::paint_row(int index, StepState state, const QString& detail)
{
    if (index < 0 || index >= static_cast<int>(m_rows.size()))
        return;
    const StateLook look = look_of(state);
    const Row& row = m_rows[static_cast<std::size_t>(index)];
    row.swatch->set_state(QString::fromLatin1(look.swatch_token), look.filled);
    row.title->setFont(qor::ui::font(QString::fromLatin1(look.title_role)));
    row.title->setStyleSheet(color_rule("color", look.title_token));
    row.detail->setStyleSheet(color_rule("color", "ink_3"));
    row.detail->setText(detail);
    row.detail->setToolTip(plain_tooltip(detail));
}

void SplashScreen::advance()
{
    ++m_done;
    // Failed steps count as well as finished ones, so the band shows how many have ended: three of
    // seven give about 0.43.
    m_band->set_progress(static_cast<double>(m_done) / static_cast<double>(STEP_TITLES.size()));
}

void SplashScreen::set_step_active(int index)
{
    // No detail is passed, so any earlier detail and tooltip of the row are cleared.
    paint_row(index, StepState::Active);
}

void SplashScreen::set_step_done(int index, const QString& detail)
{
    paint_row(index, StepState::Done, detail);
    advance();
}

void SplashScreen::set_step_failed(int index, const QString& detail)
{
    paint_row(index, StepState::Failed, detail);
    advance();
}

void SplashScreen::set_status(const QString& text)
{
    m_status_label->setText(text);
}

InitResult SplashScreen::run_init(StartupDeps deps)
{
    QEventLoop loop;
    std::optional<InitResult> received;
    // Pending deliveries to the holder and the loop die with these locals, so nothing arrives
    // after the wait has ended.
    QObject holder;

    m_worker = new InitWorker(this, std::move(deps));
    connect(m_worker, &InitWorker::step_active, this, &SplashScreen::set_step_active, Qt::QueuedConnection);
    connect(m_worker, &InitWorker::step_done, this, &SplashScreen::set_step_done, Qt::QueuedConnection);
    connect(m_worker, &InitWorker::step_failed, this, &SplashScreen::set_step_failed, Qt::QueuedConnection);
    connect(m_worker, &InitWorker::status_changed, this, &SplashScreen::set_status, Qt::QueuedConnection);
    // Connected before the quit below, so the record is stored before the loop is told to stop.
    connect(m_worker, &InitWorker::finished_init, &holder,
            [&received](const InitResult& result) { received = result; }, Qt::QueuedConnection);
    connect(m_worker, &InitWorker::finished_init, &loop, &QEventLoop::quit, Qt::QueuedConnection);
    // A worker that ends without a record ends the wait too.
    connect(m_worker, &QThread::finished, &loop, &QEventLoop::quit, Qt::QueuedConnection);

    m_worker->start();
    loop.exec();
    return received ? std::move(*received) : InitResult::none();
}

}  // namespace qor::ui
