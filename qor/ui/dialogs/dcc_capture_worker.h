#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <QColor>
#include <QString>

#include "qor/core/catalogue/database.h"
#include "qor/core/common/json_text.h"
#include "qor/ui/dialogs/import_worker.h"

namespace qor::ui {

// The import of a material captured in a DCC: copies the captured texture files into
// materials/<id>/textures, derives a roughness map where needed, sorts the copies into channels
// (the capture's own slot names serve when none is recognised), and goes on with the shared
// steps of MaterialImportWorker with the captured constants (and a swatch of the captured base
// colour when no map makes a thumbnail). The capture comes from any local process, so every
// value of it is checked for its kind before use.
class DCCCaptureWorker : public MaterialImportWorker {
    Q_OBJECT

public:
    static constexpr std::array<const char*, 6> IMPORT_STEPS = {
        "Copying textures",       "Analysing copies", "Generating MaterialX",
        "Generating USD", "Generating thumbnail", "Saving to library",
    };

    DCCCaptureWorker(const core::Database& db, core::Json payload, std::string material_id, std::string name,
                     std::string category, std::vector<std::string> tags, QObject* parent = nullptr);

protected:
    void import() override;

private:
    const core::Json m_payload;
};

// The payload's "textures" as slot to path text, in the order sent: an empty map when it is no
// object; a slot whose path is no text or empty is left out.
core::Json capture_textures(const core::Json& payload);

// The payload's "params" with every value that is a number or a list of numbers, in the order
// sent; an empty map when it is no object. Other values are dropped with a warning.
core::Json capture_constants(const core::Json& payload);

// The colour of the swatch thumbnail for captured constants: base_color unless it is missing,
// null, zero, false or empty, else diffuse; only a list of at least three numbers gives one,
// each channel the value times 255 truncated and clamped to 0..255. None when the constants
// have neither key.
std::optional<QColor> swatch_color(const core::Json& constants);

// The display text of one captured constant: (r, g, b) with three decimals for a list of three
// or more numbers, four decimals for a floating-point number, the plain form of anything else.
QString format_param(const core::Json& value);

}  // namespace qor::ui
