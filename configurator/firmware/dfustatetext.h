/*
 * Turns a transfer step into user-facing text by indexing a fixed table with the step's numeric
 * value, then translating it through QCoreApplication in the caller's context.
 */
#pragma once

#include "dfuupdater.h"

#include <QCoreApplication>
#include <QString>

#include <array>

// The text of a transfer step, translated in the showing form's context.
inline QString dfuStateText(const char* context, StateM state)
{
    // Entry i is the text of the StateM whose value is i, so a new or reordered step must move its
    // text to the same index.
    static constexpr std::array<const char*, 11> texts = {
        QT_TRANSLATE_NOOP("FirmwareUpdateWidget", "Select init data partition"),
        QT_TRANSLATE_NOOP("FirmwareUpdateWidget", "Create init data partition"),
        QT_TRANSLATE_NOOP("FirmwareUpdateWidget", "Set PRN mode"),
        QT_TRANSLATE_NOOP("FirmwareUpdateWidget", "Upload init data"),
        QT_TRANSLATE_NOOP("FirmwareUpdateWidget", "Check init data"),
        QT_TRANSLATE_NOOP("FirmwareUpdateWidget", "Execute init update"),
        QT_TRANSLATE_NOOP("FirmwareUpdateWidget", "Select main data partition"),
        QT_TRANSLATE_NOOP("FirmwareUpdateWidget", "Create main data partition"),
        QT_TRANSLATE_NOOP("FirmwareUpdateWidget", "Upload main firmware"),
        QT_TRANSLATE_NOOP("FirmwareUpdateWidget", "Check main firmware"),
        QT_TRANSLATE_NOOP("FirmwareUpdateWidget", "Execute firmware update"),
    };
    const auto value = static_cast<std::int32_t>(state);
    // A value outside 0 to 10, such as one cast from a stray integer, gets the numbered fallback
    // instead of reading past the table.
    if (value < 0 || value >= static_cast<std::int32_t>(texts.size()))
        return QCoreApplication::translate(context, "Unknown state: %1").arg(value);
    return QCoreApplication::translate(context, texts[static_cast<std::size_t>(value)]);
}
