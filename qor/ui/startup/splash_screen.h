#pragma once

#include <array>
#include <vector>

#include <QDialog>
#include <QPointer>
#include <QString>

#include "qor/ui/startup/init_worker.h"

class QLabel;

namespace qor::ui {

class DitherBand;
class Swatch;

// The titles of the start-up steps, in the worker's step order.
inline constexpr std::array<const char*, 7> STEP_TITLES = {
    "Checking for updates",   "Loading configuration",    "Initializing database", "Syncing material catalog",
    "Checking cache integrity", "Updating plugins", "Preparing UI",
};

// How a step's row looks: not begun, running, ended well, failed.
enum class StepState { Pending, Active, Done, Failed };

// The frameless window shown while the program starts: the seven steps as rows of a swatch, a
// title and a short detail, a status line and a dither band of the steps ended. It runs the
// start-up worker while the GUI thread waits in a nested event loop, and is never destroyed
// before that worker has finished. GUI thread only.
class SplashScreen : public QDialog {
    Q_OBJECT
public:
    struct Row {
        Swatch* swatch;
        QLabel* title;
        QLabel* detail;
    };

    explicit SplashScreen(QWidget* parent = nullptr);
    ~SplashScreen() override;

    // Runs the start-up steps and returns their record; the record without entries when the
    // wait ended before one arrived (the application quit, or the worker ended without one).
    InitResult run_init(StartupDeps deps = {});

    const std::vector<Row>& rows() const { return m_rows; }
    int done_count() const { return m_done; }
    QLabel* icon_label() const { return m_icon_label; }
    QLabel* status_label() const { return m_status_label; }
    QLabel* footer() const { return m_footer; }
    DitherBand* band() const { return m_band; }
    InitWorker* worker() const { return m_worker; }

public slots:
    void set_step_active(int index);
    void set_step_done(int index, const QString& detail = QString());
    void set_step_failed(int index, const QString& detail = QString());
    void set_status(const QString& text);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void build_ui();
    // Gives a row the look of a state and the detail; an index outside the rows changes nothing.
    void paint_row(int index, StepState state, const QString& detail = QString());
    // Counts one ended step and moves the band.
    void advance();

    std::vector<Row> m_rows;
    int m_done = 0;
    QLabel* m_icon_label = nullptr;
    QLabel* m_status_label = nullptr;
    QLabel* m_footer = nullptr;
    DitherBand* m_band = nullptr;
    QPointer<InitWorker> m_worker;
};

}  // namespace qor::ui
