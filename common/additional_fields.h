#pragma once

#include <QList>
#include <QString>
#include <QStringList>

class TLogManager;
class TVisitor;
class TTransport;

// One configured additional person field from "additional_fields.xml".
class TAdditionalField
{
public:
    // The value of ParamName for the visitor, cleaned up (possibly empty).
    QString GetValue(TVisitor* visitor, TTransport* transport) const;

    QString FieldId;
    QString Target;
    QString ParamName;
    QString Type;
};

// The catalogue of additional person fields, read once from
// "additional_fields.xml" beside the executable.
class TAdditionalFields
{
public:
    explicit TAdditionalFields(TLogManager* logManager);
    ~TAdditionalFields();
    TAdditionalFields(const TAdditionalFields&) = delete;
    TAdditionalFields& operator=(const TAdditionalFields&) = delete;

    // "FieldId=value" lines of the fields of one target with a non-empty value;
    // sorted, and a line equal to another without regard to case is kept once.
    QStringList GetValues(TVisitor* visitor, TTransport* transport, const QString& target) const;

    TLogManager* LogManager = nullptr;
    QList<TAdditionalField*> FieldsList;
};
