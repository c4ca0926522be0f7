#!/usr/bin/env python3
"""Writes COUNT one-visitor pass requests into DIR for the end-to-end benchmark.

Each request names an organisation and a position (a handful of each, so most
lookups find an existing record), one visitor new to the server, no vehicle.
Usage: make_requests.py DIR COUNT PREFIX
"""
import os
import sys

ORGS = ['ООО "Балтийский стивидор %d"' % i for i in range(12)]
POSITIONS = ["Докер-механизатор", "Стропальщик", "Водитель погрузчика", "Тальман", "Инженер"]
LAST = ["Смирнов", "Кузнецов", "Попов", "Васильев", "Петров", "Соколов", "Михайлов", "Новиков"]
FIRST = ["Алексей", "Сергей", "Иван", "Дмитрий", "Андрей", "Павел"]

TEMPLATE = """<?xml version="1.0" encoding="UTF-8"?>
<Zayavka>
  <AppNo>ЗП-{prefix}-{n}</AppNo>
  <AppDate>2024-07-22</AppDate>
  <Terminal>Контейнерный терминал № 1</Terminal>
  <OrgName>{org}</OrgName>
  <OrgInn>78051{inn:05d}</OrgInn>
  <OrgSubj>Юридическое лицо</OrgSubj>
  <PassType>Разовый</PassType>
  <PeriodOf>2024-07-23</PeriodOf>
  <PeriodTo>2030-07-23</PeriodTo>
  <Visitors>
    <Visitor>
      <Id>{prefix}-{n}</Id>
      <LastName>{last}</LastName>
      <FirstName>{first}</FirstName>
      <MiddleName>Викторович</MiddleName>
      <DateOfBirth>19{year:02d}-0{month}-1{day}</DateOfBirth>
      <CodeofState>643</CodeofState>
      <DocumentType>Паспорт гражданина Российской Федерации</DocumentType>
      <DocumentNo>40{series:02d} {number:06d}</DocumentNo>
      <DateOfIssue>2010-01-15</DateOfIssue>
      <Position>{position}</Position>
      <Photo></Photo>
      <OrgName>{org}</OrgName>
      <OrgInn>78051{inn:05d}</OrgInn>
    </Visitor>
  </Visitors>
</Zayavka>
"""


def main():
    folder, count, prefix = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    os.makedirs(folder, exist_ok=True)
    for n in range(count):
        org = n % len(ORGS)
        text = TEMPLATE.format(prefix=prefix, n=n, org=ORGS[org], inn=org, last=LAST[n % len(LAST)],
                               first=FIRST[n % len(FIRST)], year=50 + n % 40, month=1 + n % 9, day=n % 10,
                               series=n % 100, number=n, position=POSITIONS[n % len(POSITIONS)])
        with open(os.path.join(folder, "%s-%05d.xml" % (prefix, n)), "w", encoding="utf-8") as f:
            f.write(text)


main()
