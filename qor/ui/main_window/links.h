#pragma once

// The web addresses the information dialogs link to; build settings.
namespace qor::ui::links {

inline constexpr const char* AMBIENTCG = QOR_LINK_AMBIENTCG;
inline constexpr const char* OLLAMA = QOR_LINK_OLLAMA;
inline constexpr const char* QT = QOR_LINK_QT;
inline constexpr const char* OPENUSD = QOR_LINK_OPENUSD;
inline constexpr const char* MATERIALX = QOR_LINK_MATERIALX;
inline constexpr const char* MAKER = QOR_LINK_MAKER;

}  // namespace qor::ui::links
