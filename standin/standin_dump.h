#pragma once

#include <QString>

class TStandinStore;

// The store as readable text: organisations, departments, positions, persons with
// every field that is set and their custom field values, cars and person-car links.
//   Person 1
//     LastName: Иванов
//     Photo: 1234 bytes
//     Custom Pass: 77
//   Car 1
//     Number: А123ВС
//   PersonCar 1 1
// Dates are shown as sent on the wire; line breaks and backslashes in values as \n, \r, \\.
QString DumpStore(TStandinStore& store);
