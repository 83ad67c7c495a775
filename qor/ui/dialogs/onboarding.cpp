/*
 * Builds two dialogs around fixed HTML: one asks the user to accept the terms of service, the
 * other shows a setup guide. Both texts are built once as namespace-level strings and shown
 * through external_browser. The answer leaves through QDialog's result, accepted or rejected, and
 * nothing here stores it, so acting on it is the caller's part.
 */
#include "qor/ui/dialogs/onboarding.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QStringList>
#include <QTextBrowser>
#include <QVBoxLayout>

#include "qor/ui/theme/assets.h"

namespace qor::ui {
namespace {

// HTML shows a newline as a space, so a sentence may run over several entries without its words
// joining up. The empty entries separate the sections in the source text and do not show. The step
// numbers are typed into the headings, so adding a step means renumbering those after it.
QString welcome_html()
{
    const QStringList lines = {
        QStringLiteral("<h2>Welcome to Qorvane</h2>"),
        QStringLiteral("<p>You're almost ready. Follow these steps to connect your DCC applications:</p>"),
        QString(),
        QStringLiteral("<h3>Step 1 \u2014 Install the DCC Plugin</h3>"),
        QStringLiteral("<p>Go to <b>File &rarr; Settings...</b> in the menu bar and find"),
        QStringLiteral("<b>DCC Plugin Installation</b>.<br>"),
        QStringLiteral("Pick the version of your app (Maya, Blender, Houdini, Cinema 4D or Unreal Engine)"),
        QStringLiteral("and click <b>Install</b>.</p>"),
        QString(),
        QStringLiteral("<h3>Step 2 \u2014 Restart your DCC</h3>"),
        QStringLiteral("<p>Close and reopen your DCC application so the plugin is loaded.</p>"),
        QString(),
        QStringLiteral("<h3>Step 3 \u2014 Connect</h3>"),
        QStringLiteral("<p>Look for the <b>QOR</b> button or shelf item inside your app and click it."),
        QStringLiteral("The square beside the connection status, bottom right of this window, fills in"),
        QStringLiteral("when an app is connected.</p>"),
        QString(),
        QStringLiteral("<h3>Step 4 \u2014 Send Materials</h3>"),
        QStringLiteral("<p>Browse the library, select a material, and click <b>Send to DCC</b>.<br>"),
        QStringLiteral("The shader network is created automatically in your connected application.</p>"),
        QString(),
        QStringLiteral("<hr>"),
        QStringLiteral("<p>You can re-read this guide any time via <b>Help &rarr; Getting Started</b>.</p>"),
    };
    return QStringLiteral("\n") + lines.join(QLatin1Char('\n')) + QStringLiteral("\n");
}

// Both dialogs get their text view here, so links behave alike in them. The parent owns the
// browser.
QTextBrowser* external_browser(const QString& html, QWidget* parent)
{
    auto* browser = new QTextBrowser(parent);
    // Without this, a click on a web link would make the browser try to load it in place of the
    // text; with it, the link opens in the system's web browser. Neither text has a link so far,
    // so it matters once one is added.
    browser->setOpenExternalLinks(true);
    browser->setHtml(html);
    return browser;
}

}  // namespace

// The compiler joins these pieces with nothing between them, so a piece that breaks off inside a
// sentence must end with a space, or two words run together. TosDialog's header mentions section 8
// by number, so renumbering the sections means changing that sentence too.
const QString TOS_HTML = QStringLiteral(
    "<h2>Qorvane \u2014 Terms of Service</h2>"
    "<p><i>Last updated: June 2026</i></p>"

    "<h3>1. Acceptance of Terms</h3>"
    "<p>By installing or using Qorvane (\"the Software\") you agree to these Terms of Service. If you do not "
    "agree to them, do not install or use the Software.</p>"

    "<h3>2. Licence to Use</h3>"
    "<p>Tarnwick grants you a personal, non-exclusive, non-transferable and revocable licence to install and use "
    "the Software on the computers you use, for as long as you keep to these terms.</p>"
    "<p>The Software, its design and its services remain the property of Tarnwick and its licensors. These terms "
    "give you no right in them beyond the licence above.</p>"

    "<h3>3. Permitted Uses</h3>"
    "<p>You may use the Software to browse, download and apply materials in your own projects in the supported "
    "DCC applications. Downloaded materials may be used in personal and commercial work under the licence of "
    "each material's source.</p>"

    "<h3>4. Prohibited Uses</h3>"
    "<p>You must not:</p>"
    "<ul>"
    "<li>redistribute, sell or resell the Software;</li>"
    "<li>reverse engineer, decompile or disassemble the Software;</li>"
    "<li>query or scrape the Tarnwick API, or any other service reached through the Software, by automated "
    "means;</li>"
    "<li>circumvent authentication, rate limiting or any other security mechanism;</li>"
    "<li>use the Software for any unlawful purpose;</li>"
    "<li>share your API credentials with anyone else.</li>"
    "</ul>"

    "<h3>5. Third-Party Content</h3>"
    "<p>Materials come from sources such as ambientCG and Tarnwick, each under its own licence, which you must "
    "respect. Tarnwick is not responsible for content that comes from other sources.</p>"

    "<h3>6. Disclaimer of Warranties</h3>"
    "<p>The Software is provided \"as is\", without warranty of any kind, express or implied.</p>"

    "<h3>7. Limitation of Liability</h3>"
    "<p>Tarnwick is not liable for any indirect, incidental or consequential damages arising from the use of, "
    "or the inability to use, the Software.</p>"
    "<p>Tarnwick's total liability for any claim is limited to the amount you paid for the Software in the twelve "
    "months before the claim, or \u00a310 when you paid nothing.</p>"

    "<h3>8. Anonymous Usage Data</h3>"
    "<p>The Software collects anonymous usage statistics: a randomly generated device identifier (a UUID), your "
    "operating system platform, the program version and the country the request came from. It collects no "
    "names, e-mail addresses, IP addresses or other personal data.</p>"

    "<h3>9. Updates and Changes</h3>"
    "<p>The Software keeps itself up to date: a new version is downloaded and installed automatically at the "
    "next start. These terms may change; continuing to use the Software means accepting the changed terms.</p>"

    "<h3>10. Termination</h3>"
    "<p>This licence ends automatically if you breach these terms. You must then stop using the Software and "
    "delete all copies of it.</p>");

// Built during static initialisation. welcome_html uses no other global, so the order in which
// globals are set up does not matter to it. Code that runs in another file's static initialisation
// cannot count on this string or TOS_HTML being ready.
const QString WELCOME_HTML = welcome_html();

// updated changes the header sentence and nothing else: the terms, the buttons and the results are
// the same for a first and a renewed acceptance.
TosDialog::TosDialog(QWidget* parent, bool updated) : QDialog(parent)
{
    setWindowTitle(QStringLiteral("Terms of Service \u2014 Qorvane"));
    setMinimumSize(540, 500);
    // Clears the flag that gives a dialog a question-mark button in its title bar on Windows, and
    // leaves the other flags as they were.
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);

    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(10);
    layout->setContentsMargins(20, 16, 20, 16);

    // The sentence for an update describes one particular change, so it has to be rewritten when
    // the terms change again.
    m_header = new QLabel(updated ? QStringLiteral("Our Terms of Service have been updated (section 8 \u2014 "
                                                   "Anonymous Usage Data has been added). Please review and "
                                                   "accept to continue.")
                                  : QStringLiteral("Please read and accept the Terms of Service to continue."),
                          this);
    m_header->setObjectName(QStringLiteral("statusLabel"));
    m_header->setWordWrap(true);
    layout->addWidget(m_header);

    m_text = external_browser(TOS_HTML, this);
    m_text->setMinimumHeight(340);
    // The stretch of 1 gives the text the extra height when the dialog grows, while the header and
    // buttons keep theirs.
    layout->addWidget(m_text, 1);

    auto* buttons = new QDialogButtonBox(this);
    m_accept = new QPushButton(QStringLiteral("I Accept"), this);
    m_accept->setProperty("primary", true);
    // Enter presses this button unless another push button has the focus.
    m_accept->setDefault(true);
    m_decline = new QPushButton(QStringLiteral("Decline"), this);
    // The roles let the box order the buttons by the platform's custom. The clicks are connected
    // one by one below and the box's own accepted and rejected signals are not, so one click ends
    // the dialog once.
    buttons->addButton(m_accept, QDialogButtonBox::AcceptRole);
    buttons->addButton(m_decline, QDialogButtonBox::RejectRole);
    connect(m_accept, &QPushButton::clicked, this, &QDialog::accept);
    connect(m_decline, &QPushButton::clicked, this, &TosDialog::on_decline);
    layout->addWidget(buttons);
}

// Gives the same result as Escape or closing the window, so a caller sees each of them as terms
// not accepted. The program is not ended here.
void TosDialog::on_decline()
{
    reject();
}

// The guide asks for no decision: the button accepts, while Escape or closing the window rejects,
// and the dialog does nothing further in either case.
WelcomeDialog::WelcomeDialog(QWidget* parent) : QDialog(parent)
{
    setWindowTitle(QStringLiteral("Getting Started \u2014 Qorvane"));
    setMinimumSize(560, 440);
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);

    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(10);
    layout->setContentsMargins(20, 16, 20, 16);

    const QPixmap logo(QString::fromStdString((assets_dir() / "Tarnwick_Logo.png").string()));
    // A logo that is absent or cannot be read gives a null pixmap. No label is made then, and the
    // guide moves up to the top instead of leaving a gap.
    if (!logo.isNull()) {
        m_logo = new QLabel(this);
        // Scaling to a height keeps the proportions: a logo of 200 by 112 pixels becomes 100 by
        // 56.
        m_logo->setPixmap(logo.scaledToHeight(56, Qt::SmoothTransformation));
        m_logo->setAlignment(Qt::AlignCenter);
        layout->addWidget(m_logo);
    }

    m_text = external_browser(WELCOME_HTML, this);
    layout->addWidget(m_text, 1);

    auto* row = new QHBoxLayout;
    // The stretch comes before the button and takes the free width, which pushes the button to the
    // end of the row.
    row->addStretch();
    m_start = new QPushButton(QStringLiteral("Get Started"), this);
    m_start->setProperty("primary", true);
    m_start->setMinimumWidth(120);
    m_start->setDefault(true);
    connect(m_start, &QPushButton::clicked, this, &QDialog::accept);
    row->addWidget(m_start);
    layout->addLayout(row);
}

}  // namespace qor::ui
