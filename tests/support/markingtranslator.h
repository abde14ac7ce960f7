#pragma once

// A translator that marks every text of the given contexts as <text>, so a test sees which
// texts a form re-applies after a language change, and in which context it looks them up.

#include <QStringList>
#include <QTranslator>

#include <utility>

namespace zyr::test {

class MarkingTranslator : public QTranslator
{
public:
    explicit MarkingTranslator(QStringList contexts)
        : m_contexts(std::move(contexts))
    {
    }
    bool isEmpty() const override { return false; }
    QString translate(const char* context, const char* sourceText, const char* /*disambiguation*/,
                      int /*n*/) const override
    {
        if (!m_contexts.contains(QLatin1String(context)))
            return {};
        return QStringLiteral("<") + QString::fromUtf8(sourceText) + QStringLiteral(">");
    }

private:
    QStringList m_contexts;
};

} // namespace zyr::test
