#pragma once

#include <algorithm>
#include <cstdint>

#include <QPixmap>
#include <Qt>

// Sizes, limits and item roles shared by the material grid's loader, model, card painting and
// panel.
namespace qor::ui {

// Side of the square canvas a thumbnail picked from an image file is centred on before it is
// stored as the material's thumbnail file.
inline constexpr int THUMB_STORE_SIZE = 256;
// Thumbnail side on screen when the grid is built: the model's first icon size, the size of the
// grid's first cells, and the size the card painter assumes when its model offers none.
inline constexpr int THUMB_INITIAL_DISPLAY = 128;
// Item role under which the model answers a card's thumbnail fitted to the icon size.
inline constexpr int ROLE_THUMB = Qt::UserRole + 10;
// Item role under which the model answers whether the card's thumbnail could not be had.
inline constexpr int ROLE_THUMB_FAILED = Qt::UserRole + 11;
// Space above the thumbnail and on each side of it inside a card.
inline constexpr int CARD_PAD = 10;
// Height of the text band under the thumbnail.
inline constexpr int CARD_TEXT_H = 30;
// Bytes of pictures kept in the loader's memory cache and in the model's thumbnail store,
// each (the two mostly hold the same shared pixmaps): several screens of the largest cards.
inline constexpr std::int64_t MAX_THUMB_CACHE_BYTES = 128ll << 20;
// The longest side a preview is decoded at: the largest card. Previews are decoded no larger,
// whatever size their file declares.
inline constexpr int THUMB_DECODE_SIDE = 256;

// The bytes a pixmap's pixels take, as the caches count them.
inline std::int64_t pixmap_bytes(const QPixmap& pixmap)
{
    return static_cast<std::int64_t>(pixmap.width()) * pixmap.height() * std::max(pixmap.depth(), 8) / 8;
}

// The thumbnail side of a card-size choice: 1 → 128, 2 → 184, 3 → 256, anything else → 128.
constexpr int display_size_for_scale(int scale)
{
    switch (scale) {
    case 2: return 184;
    case 3: return 256;
    default: return THUMB_INITIAL_DISPLAY;
    }
}

// Integer division rounding towards minus infinity, as the grid's geometry wants it.
constexpr int floor_div(int a, int b)
{
    const int q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

}  // namespace qor::ui
