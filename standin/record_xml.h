#pragma once

#include "orion/IOrionPro.h"

#include <QString>

#include <pugixml.hpp>

namespace NS_IOrionPro::Soap
{
class TSoapReader;
}

// A record as the text of a small message carrying it (the form the database keeps), and back.
// Reading tolerates what the codec tolerates; a text that is no record gives the empty record.
QString RecordToXml(const NS_IOrionPro::TCompany& value);
QString RecordToXml(const NS_IOrionPro::TDepartment& value);
QString RecordToXml(const NS_IOrionPro::TPosition& value);
QString RecordToXml(const NS_IOrionPro::TPersonData& value);
QString RecordToXml(const NS_IOrionPro::TCarData& value);

void RecordFromXml(const QString& text, NS_IOrionPro::TCompany& value);
void RecordFromXml(const QString& text, NS_IOrionPro::TDepartment& value);
void RecordFromXml(const QString& text, NS_IOrionPro::TPosition& value);
void RecordFromXml(const QString& text, NS_IOrionPro::TPersonData& value);
void RecordFromXml(const QString& text, NS_IOrionPro::TCarData& value);

// The record element of a stored text (a message whose Body element holds one "record").
pugi::xml_node RecordElement(const NS_IOrionPro::Soap::TSoapReader& reader);
